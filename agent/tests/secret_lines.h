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

// What may stand before a secret on its line: an earlier assignment, a call's opening, an object's
// earlier member, a list, a comment marker, a command word, indentation, a diff's added line, a quoted
// reply, a table cell, an arrow.
inline std::vector<std::string> const& line_prefixes() {
    static std::vector<std::string> const prefixes = {"x = 1; ", "log(", "{\"k\": 1, ", "return [", "# ",   "// ",
                                                      "echo ",   "\t",   "+",           ">",        "<td>", "=> "};
    return prefixes;
}

// A first statement on a line that a rule decides (an empty value kept, a define() call's value masked),
// as it reads once redacted: what follows it on the line is redacted as after any other text.
struct DecidedStatement {
    std::string text;
    std::string shown;
};

inline std::vector<DecidedStatement> const& decided_statements() {
    static std::string const M(agent::SECRET_MASK);
    static std::vector<DecidedStatement> const statements = {
        {"PASSWORD=''; ", "PASSWORD=''; "},
        {"{\"password\":\"\", ", "{\"password\":\"\", "},
        {"define('DB_PASSWORD', ''); ", "define('DB_PASSWORD', ''); "},
        {"define('DB_PASSWORD', 'x'); ", "define('DB_PASSWORD', '" + M + "'); "},
        {"password = \"\" # ", "password = \"\" # "},
    };
    return statements;
}

// Every shape of secret the redactor masks when it opens a line, one line each (every word of a secret
// holds SECRET, nothing else does). A shape made of the whole line (a tab-separated name and value, a
// .netrc entry) is no shape after other text, and stands apart in the tests.
inline std::vector<std::string> const& secrets_at_line_start() {
    static std::vector<std::string> const lines = {
        // Assignments with =, :, => and :=, in the styles of many languages and files.
        "password = \"SECRET1\";",
        "API_KEY=SECRET2,",
        "  \"client_secret\": 'SECRET4',",
        "export GITHUB_TOKEN=SECRET5\"",
        "DB_PASSWORD: SECRET6",
        "password: SECRET7",
        "secretKey = 'SECRET8'",
        "$client_secret = SECRET9;",
        "aws.secret_access_key = SECRET10",
        "Passwort: SECRET11",
        "DB_KENNWORT=SECRET12",
        "SMTP_PASS=SECRET13",
        "mailPass: 'SECRET14'",
        "'password' => 'SECRET15',",
        "password => 'SECRET16',",
        ":password => \"SECRET17\",",
        "password := \"SECRET18\"",
        "password: str = \"SECRET19\"",
        "password: Optional[str] = \"SECRET20\"",
        "'password' => env('DB_PASSWORD', 'SECRET21'),",
        "password = os.getenv(\"DB_PASSWORD\", \"SECRET22\")",
        "auth=(\"bob\", \"SECRET23\")",
        "password = f\"SECRET24 {n}\"",
        "token = b'SECRET25'",
        "password = `SECRET26 SECRET26`",
        "char *password = \"SECRET27\";",
        "@password = \"SECRET28\"",
        "\\\"password\\\":\\\"SECRET29\\\"",
        "$db->password = 'SECRET30';",
        "$env:API_KEY = \"SECRET31\"",
        "//registry.npmjs.org/:_authToken=SECRET32",
        "config['db_password'] = 'SECRET33'",
        "os.environ[\"OPENAI_API_KEY\"] = SECRET34;",
        "$cfg['password'] = 'SECRET35';",
        // Headers.
        "Authorization: Bearer SECRET40",
        "\"Authorization\": f\"Bearer SECRET41\"",
        "Proxy-Authorization: Basic SECRET42",
        "Cookie: session=SECRET43; theme=dark",
        "Set-Cookie: id=SECRET44; Path=/; HttpOnly",
        // define() calls.
        "define('DB_PASSWORD','SECRET50');",
        "define( \"DB_PASS\" , \"SECRET51\" ) ;",
        // Object members.
        "{\"user\":\"bob\",\"password\":\"SECRET60\"}",
        "{\"password\":\"SECRET61\",\"user\":\"bob\"}",
        "{\"a\": 1, \"auth\": {\"user\": \"u\", \"pass\": \"SECRET62\"}, \"b\": 2}",
        "[{\"id\": \"c\", \"clientSecret\": \"a\\\"SECRET63\"}]",
        "{\"token\": 12345SECRET64, \"b\": true}",
        "{\"body\":\"{\\\"username\\\":\\\"bob\\\",\\\"password\\\":\\\"SECRET65\\\"}\"}",
        "const login = { user: \"bob\", password: \"SECRET66\" };",
        "db: {host: x, password: SECRET67}",
        "f({ a: [1, 2], apiKey: SECRET68 })",
        // The password of an address.
        "postgres://admin:SECRET70@db.internal:5432/app",
        "url=postgres://u:SECRET71@db/x",
        "cache redis://:SECRET72@cache:6379/0",
        // Parameters of a query string or a fragment, encoded or not.
        "https://example.org/login?password=SECRET80",
        "GET /api?user=bob&access_token=SECRET81.def&page=2#top",
        "https://app.example/cb#access_token=SECRET82&state=1",
        "<a href=\"/x?a=1&amp;password=SECRET83\">",
        "form user=bob&user[password]=SECRET84",
        "pass%77ord=SECRET85",
        "body password%3DSECRET86%26user%3Dbob",
        "next=%2Flogin%3Fpassword%3DSECRET87",
        "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=SECRET88;EndpointSuffix=core.windows.net",
        // Command lines.
        "mysql -u root -pSECRET90 shop",
        "mysqldump -uroot -p'SECRET91 SECRET91' shop",
        "curl -u admin:SECRET92 https://x",
        "curl -s --user 'bob:SECRET93 SECRET93' https://x",
        "tool login --username bob --password SECRET94 -v",
        "wget --http-password \"SECRET95 SECRET95\" https://x",
        // XML.
        "<password>SECRET100</password>",
        "<add key=\"ApiKey\" value=\"SECRET101\" />",
        "<entry key=\"db.password\">SECRET102</entry>",
        "<token><![CDATA[a<SECRET103]]></token>",
        // Service tokens and JSON web tokens.
        "key sk_live_SECRET110x end",
        "ghp_SECRET111abcdefgh",
        "t=(xoxb-SECRET112-5678)",
        "AIzaSECRET113-12345_x.",
        "OPENAI sk-proj-SECRET114_def-456GhI789jkl0 end",
        "hub hf_SECRET115SECRET115SECRET115SECRET115",
        "jwt eyJhbGciOiJub25lIn0.eyJhIjoxfQSECRET116.",
        // A value joined to more by a fallback or a sum, a call's or a log line's fields, a type that
        // starts with '&', a string whose quote is escaped inside escaped JSON.
        "password: process.env.PGPASSWORD || \"SECRET130\"",
        "password=os.getenv(\"PW\") or \"SECRET131\"",
        "apiKey: process.env.KEY ?? \"SECRET132\"",
        "'password' => getenv('PW') ?: 'SECRET133'",
        "password: isProd ? process.env.PW : \"SECRET134\"",
        "password = \"ab\" + \"SECRET135\";",
        "login failed (user: bob, password: SECRET136)",
        "Db.connect(host: \"db\", password: SECRET137, port: 5432)",
        R"({"body":"{\"user\":\"bob\",\"password\":\"ab\\\"SECRET138\"}"})",
        "password: &str = \"SECRET139\",",
        // A private key kept in one line.
        "-----BEGIN RSA PRIVATE KEY----- MIIEpAIB SECRET120 -----END RSA PRIVATE KEY-----",
        "-----BEGIN PRIVATE KEY-----\\nSECRET121\\n-----END PRIVATE KEY-----\\n",
    };
    return lines;
}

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
