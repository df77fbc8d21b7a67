#pragma once
// Lines that hold a secret in the shapes a line can carry it, each shape once at the line's start and
// once after other text, with what the redactor makes of each. Every secret holds the word SECRET;
// nothing else on the lines does.

#include <string>
#include <vector>

#include <agent/redaction.h>

namespace quelvarn::agent_test {

struct SecretLine {
    std::string line;
    std::string want;
};

inline std::vector<SecretLine> secret_lines() {
    std::string const M(agent::SECRET_MASK);
    std::string const cert = R"(-----BEGIN CERTIFICATE-----\nMIIBcert\n-----END CERTIFICATE-----\n)";
    auto key = [](std::string const& label, std::string const& body) {
        return "-----BEGIN " + label + "-----\\n" + body + "\\n-----END " + label + "-----";
    };
    return {
        // A certificate and then its key, flattened into one string with \n escapes.
        {cert + key("PRIVATE KEY", "SECRETcertkey1") + "\\n", M + "\\n"},
        {"TLS_BUNDLE=\"" + cert + key("PRIVATE KEY", "SECRETcertkey2") + "\\n\"", "TLS_BUNDLE=\"" + cert + M + "\\n\""},
        // Two keys in a JSON array.
        {"[\"" + key("PRIVATE KEY", "SECRETarray1") + "\", \"" + key("PRIVATE KEY", "SECRETarray2") + "\"]",
         "[\"" + M + "\", \"" + M + "\"]"},
        {"{\"keys\": [\"" + key("EC PRIVATE KEY", "SECRETarray3") + "\", \"" + key("EC PRIVATE KEY", "SECRETarray4") +
             "\"]}",
         "{\"keys\": [\"" + M + "\", \"" + M + "\"]}"},
        // Two RSA keys one after the other.
        {key("RSA PRIVATE KEY", "SECRETpair1") + key("RSA PRIVATE KEY", "SECRETpair2"), M + M},
        {"KEYS='" + key("RSA PRIVATE KEY", "SECRETpair3") + " " + key("RSA PRIVATE KEY", "SECRETpair4") + "'",
         "KEYS='" + M + " " + M + "'"},
        // A key flattened with blanks instead of line ends.
        {"-----BEGIN RSA PRIVATE KEY----- MIIEpAIB SECRETblank1 -----END RSA PRIVATE KEY-----", M},
        {"TLS_KEY=\"-----BEGIN RSA PRIVATE KEY----- MIIEpAIB SECRETblank2 -----END RSA PRIVATE KEY-----\"",
         "TLS_KEY=\"" + M + "\""},
        // Credentials in HTTP headers.
        {"Authorization: Bearer SECRETauth1", "Authorization: " + M},
        {"curl -s -X POST -d 'q=1' -H \"Authorization: Bearer SECRETauth2\" https://api.example",
         "curl -s -X POST -d 'q=1' -H \"Authorization: " + M + "\" https://api.example"},
        {"wget --header=\"Authorization: Bearer SECRETauth3\" https://api.example",
         "wget --header=\"Authorization: " + M + "\" https://api.example"},
        {"2024-05-01 12:00:01 DEBUG sending headers Authorization: Bearer SECRETauth4",
         "2024-05-01 12:00:01 DEBUG sending headers Authorization: " + M},
        {"Proxy-Authorization: Basic SECRETproxy1", "Proxy-Authorization: " + M},
        {"curl -x http://proxy:3128 -H 'Proxy-Authorization: Basic SECRETproxy2' https://x",
         "curl -x http://proxy:3128 -H 'Proxy-Authorization: " + M + "' https://x"},
        {"Cookie: session=SECRETcookie1; theme=dark", "Cookie: " + M},
        {"headers = {'Accept': 'text/html', 'Cookie': 'session=SECRETcookie2'}",
         "headers = {'Accept': 'text/html', 'Cookie': '" + M + "'}"},
        {"Set-Cookie: id=SECRETcookie3; Path=/; HttpOnly", "Set-Cookie: " + M},
        {"< HTTP/1.1 200 OK; Set-Cookie: id=SECRETcookie4; Path=/", "< HTTP/1.1 200 OK; Set-Cookie: " + M},
        // A secret name and a colon.
        {"password: SECRETcolon1", "password: " + M},
        {"INFO login user=bob password: SECRETcolon2 ok", "INFO login user=bob password: " + M + " ok"},
        {"x = 1; password: SECRETcolon3", "x = 1; password: " + M},
        // An arrow assigns as '=' does.
        {"'password' => 'SECRETarrow1',", "'password' => '" + M + "',"},
        {"$db = ['user' => 'bob', 'password' => 'SECRETarrow2'];",
         "$db = ['user' => 'bob', 'password' => '" + M + "'];"},
        {"password => 'SECRETarrow3',", "password => '" + M + "',"},
        {"my %db = (user => 'bob', password => 'SECRETarrow4');", "my %db = (user => 'bob', password => '" + M + "');"},
        {":password => \"SECRETarrow5\",", ":password => \"" + M + "\","},
        {"{:user => \"bob\", :password => \"SECRETarrow6\"}", "{:user => \"bob\", :password => \"" + M + "\"}"},
        // A HAR file's name/value pairs.
        {R"({"name": "Authorization", "value": "Bearer SECREThar1"})",
         R"({"name": "Authorization", "value": ")" + M + "\"}"},
        {R"("headers": [{"name": "Accept", "value": "*/*"}, {"value": "id=SECREThar2", "name": "Cookie"}],)",
         R"("headers": [{"name": "Accept", "value": "*/*"}, {"value": ")" + M + R"(", "name": "Cookie"}],)"},
    };
}

} // namespace quelvarn::agent_test
