#include <agent/redaction.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "secret_lines.h"

using namespace quelvarn::agent;

namespace {

std::string const M(SECRET_MASK);

using Masked = quelvarn::agent_test::SecretLine;

// Each line redacted alone gives what it wants; each ordinary line stays as it is. None opens a key
// block.
void expect_lines(std::span<Masked const> must_mask, std::span<std::string_view const> must_not_mask) {
    for (auto const& c : must_mask) {
        SCOPED_TRACE(c.line);
        RedactionState state;
        EXPECT_EQ(redact_secrets(c.line, state), c.want);
        EXPECT_FALSE(state.inside_private_key);
    }
    for (auto line : must_not_mask) {
        SCOPED_TRACE(line);
        RedactionState state;
        EXPECT_EQ(redact_secrets(line, state), line);
        EXPECT_FALSE(state.inside_private_key);
    }
}

} // namespace

TEST(Redaction, OneLineTable) {
    struct Case {
        std::string line;
        std::string want;
    };
    Case const cases[] = {
        // define() calls with a secret name keep their quotes.
        {"define('DB_PASSWORD','x1');", "define('DB_PASSWORD', '" + M + "');"},
        {"define( \"DB_PASS\" , \"abc\" ) ;", "define( \"DB_PASS\" , \"" + M + "\") ;"},
        {"define('WP_DEBUG', true);", "define('WP_DEBUG', true);"},
        {"define('SECRET', );", "define('SECRET', );"},
        // Assignments to secret-looking keys.
        {"password = \"x\";", "password = \"" + M + "\";"},
        {"API_KEY=abc,", "API_KEY=" + M + ","},
        {"Authorization: Bearer abc", "Authorization: " + M},
        {"password:", "password:"},
        {"password:   ", "password:   "},
        {"  \"client_secret\": 'abc',", "  \"client_secret\": '" + M + "',"},
        {"export GITHUB_TOKEN=abc\"", "export GITHUB_TOKEN=" + M},
        {"DB_PASSWORD: hunter2", "DB_PASSWORD: " + M},
        {"max_tokens = 400", "max_tokens = 400"},
        {"author: someone", "author: someone"},
        // Keys in other languages' styles.
        {"secretKey = 'abc'", "secretKey = '" + M + "'"},
        {"$client_secret = abc;", "$client_secret = " + M + ";"},
        {"aws.secret_access_key = AKIAxyz", "aws.secret_access_key = " + M},
        // Not a secret key: the line's other shapes and its words are checked.
        {"url=postgres://u:p@db/x", "url=postgres://u:" + M + "@db/x"},
        {"url=https://x/?k=sk_live_12345678", "url=https://x/?k=" + M},
        // Token prefixes need eight more characters.
        {"key sk_live_1234567 end", "key sk_live_1234567 end"},
        {"key sk_live_12345678 end", "key " + M + " end"},
        {"ghp_abcdefgh", M},
        {"github_pat_abcdefg", "github_pat_abcdefg"},
        {"t=(xoxb-1234-5678)", "t=(" + M + ")"},
        {"id AKIAABCDEFGH", "id " + M},
        {"akiaABCDEFGH", "akiaABCDEFGH"},
        {"AIzaSyA-12345_x.", M + "."},
        // PRIVATE KEY without the BEGIN opening is no key header.
        {"-- PRIVATE KEY follows", "-- PRIVATE KEY follows"},
        {"", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        RedactionState state;
        EXPECT_EQ(redact_secrets(c.line, state), c.want);
        EXPECT_FALSE(state.inside_private_key);
    }
}

TEST(Redaction, SecretsAnywhereOnALine) {
    struct Case {
        std::string line;
        std::string want;
    };
    Case const cases[] = {
        // The password of an address; scheme, user, host and the rest stay.
        {"postgres://admin:S3cretPassw0rd@db.internal:5432/app", "postgres://admin:" + M + "@db.internal:5432/app"},
        {"DATABASE_URL=mysql://root:hunter2@127.0.0.1/shop", "DATABASE_URL=mysql://root:" + M + "@127.0.0.1/shop"},
        {"git clone https://user:token123@host/repo.git", "git clone https://user:" + M + "@host/repo.git"},
        {"cache redis://:pass@cache:6379/0", "cache redis://:" + M + "@cache:6379/0"},
        {"jdbc:postgresql://u:p%40ss@h/db", "jdbc:postgresql://u:" + M + "@h/db"},
        {"postgres://u:p@ss@h/db", "postgres://u:" + M + "@h/db"}, // the last '@' ends the user info
        {"a https://u:x@h b ftp://v:y@g", "a https://u:" + M + "@h b ftp://v:" + M + "@g"},
        {"url: \"https://u:x@h\"", "url: \"https://u:" + M + "@h\""},
        {"https://user@host/x:y@z", "https://user@host/x:y@z"}, // no password; '@' past the path
        {"https://host:8443/a@b", "https://host:8443/a@b"},
        {"ssh://git@github.com:22/x", "ssh://git@github.com:22/x"},
        {"https://u:@host", "https://u:@host"},
        {"see ://u:p@h", "see ://u:p@h"}, // no scheme
        // JSON members named like a secret, wherever they stand.
        {R"({"user":"bob","password":"hunter2json"})", R"({"user":"bob","password":")" + M + R"("})"},
        {R"(config = {"api_key": "abc", "n": 1})", R"(config = {"api_key": ")" + M + R"(", "n": 1})"},
        {R"(x {"a": 1, "token": 12345, "b": true})", R"(x {"a": 1, "token": )" + M + R"(, "b": true})"},
        {R"(x {"a": 1, "auth": {"user": "u", "pass": "p"}, "b": 2})", R"(x {"a": 1, "auth": )" + M + R"(, "b": 2})"},
        {R"(x [{"id": "c", "clientSecret": "a\"b"}])", R"(x [{"id": "c", "clientSecret": ")" + M + R"("}])"},
        {R"(d = {'user': 'bob', 'db_password': 'x'})", R"(d = {'user': 'bob', 'db_password': ')" + M + "'}"},
        {R"(x {"a": "b", "password": "cut off)", R"(x {"a": "b", "password": ")" + M},
        {R"(x {"a": 1, "password": , "b": 2})", R"(x {"a": 1, "password": , "b": 2})"}, // no value
        // A secret member first on its line is the assignment rule's, which masks the rest of the line.
        {R"({"password":"x","user":"bob"})", R"({"password":")" + M},
        {R"(x {"tokens": 5, "author": "me"})", R"(x {"tokens": 5, "author": "me"})"},
        {R"(x {"note": "the \"password\": field"})", R"(x {"note": "the \"password\": field"})"},
        // -p<password> on a mysql command line.
        {"mysql -u root -pS3cret shop", "mysql -u root -p" + M + " shop"},
        {"docker exec db /usr/bin/mysqldump -uroot -p'a b' shop",
         "docker exec db /usr/bin/mysqldump -uroot -p'" + M + "' shop"},
        {"CMD=\"mariadb -h db -pS3cret\";", "CMD=\"mariadb -h db -p" + M + "\";"},
        {"mysql -h db -P 3306 -p shop", "mysql -h db -P 3306 -p shop"}, // -P is the port; bare -p prompts
        {"tar -pczf x.tgz .", "tar -pczf x.tgz ."},                     // no mysql program
        {"mysql_config --libs -pthread", "mysql_config --libs -pthread"},
        // Query-string parameters named like a secret.
        {"https://example.org/login?password=hunter2", "https://example.org/login?password=" + M},
        {"GET /api?user=bob&access_token=abc.def&page=2#top", "GET /api?user=bob&access_token=" + M + "&page=2#top"},
        {"see <https://x/y?q=1&api_key=K3y&API_KEY=k>.", "see <https://x/y?q=1&api_key=" + M + "&API_KEY=" + M + ">."},
        {"[docs](https://x/?token=abc)", "[docs](https://x/?token=" + M + ")"},
        {"url: \"https://x/?client_secret=s3\",", "url: \"https://x/?client_secret=" + M + "\","},
        {"<a href=\"/x?a=1&amp;password=pw\">", "<a href=\"/x?a=1&amp;password=" + M + "\">"},
        {"form user=bob&user[password]=pw", "form user=bob&user[password]=" + M},
        {"https://x/?password=&next=/", "https://x/?password=&next=/"}, // nothing to mask
        {"https://x/?tokens=5&author=me&q=password", "https://x/?tokens=5&author=me&q=password"},
        // Service keys with a longer body.
        {"OPENAI sk-proj-AbC123_def-456GhI789jkl0 end", "OPENAI " + M + " end"},
        {"key sk-ant-api03-abcdefghijklmnopqrstu", "key " + M},
        {"legacy sk-" + std::string(48, 'a') + ".", "legacy " + M + "."},
        {"pip install sk-learn scikit-learn", "pip install sk-learn scikit-learn"},
        {".sk-folding-cube-animation-delay-and-more-and-more", ".sk-folding-cube-animation-delay-and-more-and-more"},
        {"from hf_hub_download import x", "from hf_hub_download import x"},
        {"hub hf_" + std::string(34, 'Z'), "hub " + M},
        {"glpat-abcdefghij0123456789", M},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        RedactionState state;
        EXPECT_EQ(redact_secrets(c.line, state), c.want);
    }
}

// The shapes a secret can take beyond a line's first assignment, each beside text of the same shape
// that holds none and stays readable.
TEST(Redaction, MoreShapesOfSecrets) {
    Masked const must_mask[] = {
        // A second assignment on the line.
        {"x=1; password=hunter2", "x=1; password=" + M},
        {"user = bob, token = 'abc' # set", "user = bob, token = '" + M + "' # set"},
        {"run --user=bob --password=hunter2 now", "run --user=bob --password=" + M + " now"},
        {"opts(a=1, api_key=\"k3y\")", "opts(a=1, api_key=\"" + M + "\")"},
        {"a=1 $password=x;", "a=1 $password=" + M + ";"},
        {"export A=1 PASSWORD=x", "export A=1 PASSWORD=" + M},
        // A URL fragment.
        {"https://app.example/cb#access_token=ya29.abc&state=1",
         "https://app.example/cb#access_token=" + M + "&state=1"},
        {"see https://x/#password=hunter2 now", "see https://x/#password=" + M + " now"},
        // Percent-encoded names and separators.
        {"pass%77ord=hunter2", "pass%77ord=" + M},
        {"https://x/?api%5Fkey=k3y&q=1", "https://x/?api%5Fkey=" + M + "&q=1"},
        {"body password%3Dhunter2%26user%3Dbob", "body password%3D" + M + "%26user%3Dbob"},
        {"next=%2Flogin%3Fpassword%3Dhunter2", "next=%2Flogin%3Fpassword%3D" + M},
        // A tab between the name and the value.
        {"token\tghx9Qk2Lm", "token\t" + M},
        {"  password\t\t\"hunter2\"\t", "  password\t\t\"" + M + "\"\t"},
        {"API token\tabc def", "API token\t" + M},
    };
    std::string_view const must_not_mask[] = {
        // each stays as it is
        "x=1; y=2; max_tokens=5",
        "ok = a; if (token == expected) return;",
        "ok = auth != null && token >= 3",
        "f = (token => token.trim())",
        "https://x/?tokens=5#author=me",
        "x=1; password=\"\" default",
        "x=1, `password=` is empty",
        "word%3Dvalue&tokens%3D5",
        "mypassword_hint=blue",
        "tokens\t5",
        "author\tbob",
        "password\t",
        "token value stays",
        "name\ttoken\tcount",
        "100% of the token budget",
    };
    expect_lines(must_mask, must_not_mask);
}

// A key whose prefix ends one line and whose body starts the next is masked on the next line, whether
// that line is shown or was only read.
TEST(Redaction, AKeyBodyOnTheNextLine) {
    struct Case {
        std::string text;
        std::string want;
    };
    Case const cases[] = {
        {"STRIPE=sk_live_\\\n4eC39HqLyjWDarjtT1zdp7dc", "STRIPE=sk_live_\\\n" + M},
        {"key = \"ghp_\" +\n    \"abcd1234efgh5678\";", "key = \"ghp_\" +\n    \"" + M + "\";"},
        {"id AKIA\nIOSFODNN7EXAMPLE and more", "id AKIA\n" + M + " and more"},
        {"wrapped sk_live_4eC39HqLyjWD\narjtT1zdp7dcXYZ rest", "wrapped " + M + "\n" + M + " rest"},
        // Not a key's body: too short to make one, a sentence's short word after a whole key, a blank
        // line between.
        {"keys start with sk_live_\nand are secret", ""},
        {"use sk_live_4eC39HqLyjWD\nfor tests", "use " + M + "\nfor tests"},
        {"sk_live_\n\n4eC39HqLyjWDarjtT1zdp7dc", ""},
        {"pip install sk-\nlearn", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_text(c.text), c.want.empty() ? c.text : c.want);
    }
    // The line with the prefix was read but not shown.
    RedactionState state;
    track_secret_state("token = \"xoxb-\"", state);
    EXPECT_EQ(redact_secrets("  \"1234-5678-abcd\"", state), "  \"" + M + "\"");
    EXPECT_EQ(open_token_at_end("x = \"AIza\" + \\"), "AIza");
    EXPECT_EQ(open_token_at_end("AIza."), "");
}

// A HAR file written one member a line: a "value" member is masked when the line before it named a
// secret, whether that line was shown or only read.
TEST(Redaction, AValueNamedOnTheLineBefore) {
    auto const entry = [](std::string const& name, std::string const& value) {
        return "{\n  \"name\": \"" + name + "\",\n  \"value\": \"" + value + "\"\n},\n";
    };
    EXPECT_EQ(redact_text(entry("Authorization", "Bearer hunter2") + entry("Accept", "*/*") +
                          entry("session_token", "abc") + "\"name\": \"Cookie\",\n\n\"value\": \"shown\""),
              entry("Authorization", M) + entry("Accept", "*/*") + entry("session_token", M) +
                  "\"name\": \"Cookie\",\n\n\"value\": \"shown\"");
    RedactionState state;
    track_secret_state("      \"name\": \"set-cookie\",", state);
    EXPECT_EQ(redact_secrets("      \"value\": \"id=1\"", state), "      \"value\": \"" + M + "\"");
}

// The shapes secrets take in real files, each beside ordinary text of the same look that must stay.
TEST(Redaction, ShapesOfRealFiles) {
    Masked const must_mask[] = {
        // An assignment after ->, $env:, an .npmrc scope, or to a quoted subscript, wherever it stands.
        {"$db->user = 'u'; $db->password = 'pw1';", "$db->user = 'u'; $db->password = '" + M + "';"},
        {"$env:API_KEY = \"k3y\"", "$env:API_KEY = \"" + M + "\""},
        {"Write-Host 1; $ENV:GITHUB_TOKEN='t'", "Write-Host 1; $ENV:GITHUB_TOKEN='" + M + "'"},
        {"//registry.npmjs.org/:_authToken=npmsecret", "//registry.npmjs.org/:_authToken=" + M},
        {"x = 1; config['db_password'] = 'pw'", "x = 1; config['db_password'] = '" + M + "'"},
        {"n = 2; os.environ[\"OPENAI_API_KEY\"] = key;", "n = 2; os.environ[\"OPENAI_API_KEY\"] = " + M + ";"},
        // .netrc entries, whole or one pair a line.
        {"machine api.example.com login bob password s3cr3t", "machine api.example.com login bob password " + M},
        {"  password \"a b c\"", "  password \"" + M + "\""},
        {"default login anonymous password me@example.com", "default login anonymous password " + M},
        // Command lines.
        {"curl -u admin:hunter2 https://x", "curl -u admin:" + M + " https://x"},
        {"curl -s --user 'bob:pa ss' https://x", "curl -s --user 'bob:" + M + "' https://x"},
        {"/usr/bin/curl -uadmin:pw --proxy-user=p:q x", "/usr/bin/curl -uadmin:" + M + " --proxy-user=p:" + M + " x"},
        {"tool login --username bob --password hunter2 -v", "tool login --username bob --password " + M + " -v"},
        {"wget --http-password \"p w\" https://x", "wget --http-password \"" + M + "\" https://x"},
        {"cli --api-key k3y,", "cli --api-key " + M + ","},
        // XML elements and attributes named like a secret.
        {"<password>hunter2</password>", "<password>" + M + "</password>"},
        {"<db><Password> pw </Password></db>", "<db><Password> " + M + " </Password></db>"},
        {"  <add key=\"ApiKey\" value=\"abc123\" />", "  <add key=\"ApiKey\" value=\"" + M + "\" />"},
        {"<entry key=\"db.password\">s3cret</entry>", "<entry key=\"db.password\">" + M + "</entry>"},
        {"<token><![CDATA[a<b]]></token>", "<token><![CDATA[" + M + "]]></token>"},
        // Object members with bare names, a YAML flow mapping.
        {"const login = { user: \"bob\", password: \"pw\" };",
         "const login = { user: \"bob\", password: \"" + M + "\" };"},
        {"db: {host: x, password: hunter2}", "db: {host: x, password: " + M + "}"},
        {"f({ a: [1, 2], apiKey: k })", "f({ a: [1, 2], apiKey: " + M + " })"},
        // German names, names ending in PASS, a storage connection string's key.
        {"Passwort: geheim", "Passwort: " + M},
        {"DB_KENNWORT=abc", "DB_KENNWORT=" + M},
        {"SMTP_PASS=hunter2", "SMTP_PASS=" + M},
        {"mailPass: 'x1'", "mailPass: '" + M + "'"},
        {"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=Zm9v+/==;EndpointSuffix=core.windows.net",
         "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=" + M + ";EndpointSuffix=core.windows.net"},
        // Bare JSON web tokens.
        {"Cookie: s=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.a-b_c1 ok", "Cookie: " + M},
        {"Set: s=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.a-b_c1 ok", "Set: s=" + M + " ok"},
        {"jwt eyJhbGciOiJub25lIn0.eyJhIjoxfQ.", "jwt " + M},
        // The quotes of an empty value are no value.
        {"password = ''", "password = ''"},
    };
    std::string_view const must_not_mask[] = {
        // each stays as it is
        "token\tstring\tThe session token",
        "password\t12\t3.5",
        "The file starts with -----BEGIN PRIVATE KEY----- and ends with its END line.",
        "Keys look like `-----BEGIN RSA PRIVATE KEY-----`",
        "function login(user: User, password: string) {",
        "bypass: true",
        "compass = north",
        "List<Token> tokens = load();",
        "Map<Password, String> m = new HashMap<>();",
        "<input type=\"password\" name=\"pw\">",
        "<password>",
        "git push -u origin main:main",
        "psql --no-password mydb",
        "gpg --passphrase-file key.txt",
        "run --token --verbose",
        "login page",
        "password is required here",
        "x = \"eyJhbGciOi\"",
        "a = b ? token : other",
    };
    expect_lines(must_mask, must_not_mask);
}

// Each shape is masked wherever it stands on its line; a comparison assigns nothing, at the line's
// start or after other text.
TEST(Redaction, EveryShapeAtTheStartAndAfterOtherText) {
    auto const must_mask = quelvarn::agent_test::secret_lines();
    for (auto const& c : must_mask)
        ASSERT_EQ(c.want.find("SECRET"), std::string::npos) << c.want;
    std::string_view const must_not_mask[] = {
        // each stays as it is
        "if password == expected_password:",
        "ok = check(); if password == expected_password:",
        "if password == expected_password: return True",
        "password != token",
        "x = 1; valid = password != token",
        "if (token === other) {",
        "log(x); if (token === other) {",
        "password !== confirmation ? retry() : done()",
        "n = 0; if (password !== confirmation) return;",
        "token <= limit",
        "n = 2; while (token <= limit) {",
        "auth >= level",
        "ok = auth >= level && ready",
        // an arrow function, a parameter's type, a string that ends after the name
        "def login(self, user: str, password: str) -> bool:",
        "x = 1; print(\"Password: \" + masked)",
    };
    expect_lines(must_mask, must_not_mask);
}

// A secret that is masked when it opens a line is masked as well whatever stands before it there (also
// a first statement that a rule decides, keeping an empty value or masking a define()'s): no part of
// its value shows, and what stands before it reads as it does alone.
TEST(Redaction, ASecretIsMaskedWhateverStandsBeforeIt) {
    using quelvarn::agent_test::DecidedStatement;
    std::vector<DecidedStatement> before = quelvarn::agent_test::decided_statements();
    for (auto const& prefix : quelvarn::agent_test::line_prefixes())
        before.push_back({prefix, prefix});
    auto lines = quelvarn::agent_test::secrets_at_line_start();
    for (auto const& secret_line : quelvarn::agent_test::secret_lines())
        lines.push_back(secret_line.line);
    std::string text;
    for (auto const& line : lines) {
        RedactionState state;
        auto const alone = redact_secrets(line, state);
        EXPECT_EQ(alone.find("SECRET"), std::string::npos) << line << "\n  shown: " << alone;
        for (auto const& [prefix, prefix_shown] : before) {
            auto const shown = redact_secrets(prefix + line, state);
            EXPECT_EQ(shown.find("SECRET"), std::string::npos) << prefix + line << "\n  shown: " << shown;
            EXPECT_TRUE(shown.starts_with(prefix_shown)) << prefix + line << "\n  shown: " << shown;
            EXPECT_FALSE(state.inside_private_key) << prefix + line;
            text += prefix + line + "\n";
        }
    }
    // The same lines as one text.
    EXPECT_EQ(redact_text(text).find("SECRET"), std::string::npos);
}

// A rule that keeps an empty value, or masks a define()'s, leaves the rest of its line to the others.
TEST(Redaction, WhatFollowsADecidedValueIsRedacted) {
    Masked const must_mask[] = {
        {"export PASSWORD=''; export GITHUB_TOKEN=ghp_abcdefgh12345678",
         "export PASSWORD=''; export GITHUB_TOKEN=" + M},
        {R"({"password":"","api_key":"CANARY"})", R"({"password":"","api_key":")" + M + "\"}"},
        {"  apiKey: '', clientSecret: 'CANARY', region: 'eu'", "  apiKey: '', clientSecret: '" + M + "', region: 'eu'"},
        {"password = \"\"  # old one: ghp_abcdefgh12345678", "password = \"\"  # old one: " + M},
        {"define('DB_PASSWORD', ''); define('AUTH_KEY', 'CANARY');",
         "define('DB_PASSWORD', ''); define('AUTH_KEY', '" + M + "');"},
        {"define('DB_PASSWORD', 'x'); $token = \"CANARY\";",
         "define('DB_PASSWORD', '" + M + "'); $token = \"" + M + "\";"},
        {"define('DB_PASSWORD', getenv('PW')); define('DB_HOST', 'db');",
         "define('DB_PASSWORD', " + M + "); define('DB_HOST', 'db');"},
        {"define('DB_PASSWORD', 'cut off", "define('DB_PASSWORD', '" + M + "'"},
    };
    std::string_view const must_not_mask[] = {
        "define('DB_PASSWORD', ''); define('DB_HOST', 'db');",
        "PASSWORD=''; HOST=db",
    };
    expect_lines(must_mask, must_not_mask);
}

// How a value after other text reads once masked: as far as it reaches and no further, its syntax
// kept; an empty one stays.
TEST(Redaction, AValueAfterOtherTextIsMaskedToItsEnd) {
    Masked const must_mask[] = {
        {"x = 1; password: str = \"S3CRET\"", "x = 1; password: " + M},
        {"def connect(host: str = \"db\", password: str = \"S3CRET\") -> None:",
         "def connect(host: str = \"db\", password: " + M + ") -> None:"},
        {"def f(n: int = 1, password: str | None = None, m=2):", "def f(n: int = 1, password: " + M + ", m=2):"},
        {"return ['host' => env('DB_HOST'), 'password' => env('DB_PASSWORD', 'S3CRET')];",
         "return ['host' => env('DB_HOST'), 'password' => " + M + "];"},
        {"int x = 1; char *password = \"S3CRET\";", "int x = 1; char *password = \"" + M + "\";"},
        {R"({"level":"debug","body":"{\"username\":\"bob\",\"password\":\"S3CRET\"}"})",
         R"({"level":"debug","body":"{\"username\":\"bob\",\"password\":\")" + M + R"(\"}"})"},
        {R"(r = requests.get(url, headers={"Authorization": f"Bearer S3CRET"}))",
         R"(r = requests.get(url, headers={"Authorization": f")" + M + R"("}))"},
        {R"(r = requests.get(url, auth=("bob", "S3CRET")))", "r = requests.get(url, auth=" + M + ")"},
        {"x := 1; password := \"S3CRET\"", "x := 1; password := \"" + M + "\""},
        {"n = 1; token = r'S3CRET' + b\"x\"", "n = 1; token = " + M},
        {"n = 1; password = `S3CRET`;", "n = 1; password = `" + M + "`;"},
        {"n = 1; password = os.getenv(\"PW\", \"S3CRET\").strip();", "n = 1; password = " + M + ";"},
        {"n = 1; @password = \"S3CRET\"", "n = 1; @password = \"" + M + "\""},
        {"log(\"a=1\\npassword=S3CRET\")", "log(\"a=1\\npassword=" + M + "\")"},
    };
    std::string_view const must_not_mask[] = {
        // An empty value stays, wherever its name stands.
        "$cfg['password'] = '';",
        "x = 1; $cfg['password'] = \"\";",
        "password = '' # none yet",
        "x = 1; password = ''",
        "define('DB_PASSWORD', '');",
        "def f(n: int, password: str = \"\") -> None:",
        // A parameter's type in a declaration.
        "def login(self, n: int, password: Optional[str], m: int) -> bool:",
        "function login(user: User, password: string | undefined) {",
    };
    expect_lines(must_mask, must_not_mask);
}

// A value after other text goes on through a fallback or a sum to the end of its expression: the first
// ',' or ';' outside brackets and strings, a bracket that closes one opened before its name, a comment.
TEST(Redaction, AValueReachesAsFarAsItsExpression) {
    Masked const must_mask[] = {
        {R"(const pool = new Pool({ user: "app", password: process.env.PGPASSWORD || "CANARY" });)",
         R"(const pool = new Pool({ user: "app", password: )" + M + " });"},
        {R"(db = connect(host="db", password=os.getenv("PW") or "CANARY"))",
         R"(db = connect(host="db", password=)" + M + ")"},
        {R"(cfg = { apiKey: process.env.KEY ?? "CANARY" })", "cfg = { apiKey: " + M + " }"},
        {"$cfg = ['password' => getenv('PW') ?: 'CANARY', 'host' => 'db'];",
         "$cfg = ['password' => " + M + ", 'host' => 'db'];"},
        {R"(const db = { password: isProd ? process.env.PW : "CANARY", pool: 5 };)",
         "const db = { password: " + M + ", pool: 5 };"},
        {R"(x = 1; password = "" or "CANARY")", "x = 1; password = " + M},
        {R"(x = 1; password = a || "CANARY" # fallback)", "x = 1; password = " + M + " # fallback"},
        {R"(x = 1; password = "ab" + "CANARY"; y = 2)", "x = 1; password = " + M + "; y = 2"},
        {R"(x = 1; password: &str = "CANARY",)", "x = 1; password: " + M + ","},
        {R"(x = 1; password: Map<String, List<Int>> = mapOf("CANARY"),)", "x = 1; password: " + M + ","},
    };
    std::string_view const must_not_mask[] = {
        "x = 1; password = '' # or none",
        "x = 1; ok = password || fallback",
    };
    expect_lines(must_mask, must_not_mask);
}

// Inside parentheses a type after a secret's name and colon is a parameter's only in a declaration: a
// declaring word before the parentheses, or a return type, a body or an arrow after them. In a call or
// a log line's fields it is a value.
TEST(Redaction, ATypeInParenthesesIsAParametersOnlyInADeclaration) {
    Masked const must_mask[] = {
        {"2024-06-01 INFO connecting to db1 (user: admin, password: CANARY)",
         "2024-06-01 INFO connecting to db1 (user: admin, password: " + M + ")"},
        {"login failed (user: bob, password: Hunter2CANARY)", "login failed (user: bob, password: " + M + ")"},
        {R"(Db.connect(host: "db", password: s3cr3tCANARY, port: 5432))",
         R"(Db.connect(host: "db", password: )" + M + ", port: 5432)"},
        {"login(user: user, password: password)", "login(user: user, password: " + M + ")"},
        {"x = f(a, g(password: CANARY), h(y)) + 1", "x = f(a, g(password: " + M + "), h(y)) + 1"},
        {"return login(user: u, password: CANARY);", "return login(user: u, password: " + M + ");"},
        {"auth(token: CANARY", "auth(token: " + M},
    };
    std::string_view const must_not_mask[] = {
        "def login(user: User, password: string)",
        "function login(user: User, password: string): boolean {",
        "public login(username: string, password: string): Promise<void> {",
        "login(username: string, password: string): Observable<User> {",
        "async def connect(self, user: str, password: str) -> None:",
        "const login = async (email: string, password: string) => {",
        "const f = (user: string, password: string) => user;",
        "func login(user: String, password: String) -> Bool {",
        "pub fn login(user: &str, password: &str) -> bool {",
        "fun login(user: String, password: Map<String, List<Int>>): Boolean",
        "init(user: String, password: String) {",
        "data class Login(val user: String, val password: String)",
        "type Login = (user: string, password: string[]) => void;",
    };
    expect_lines(must_mask, must_not_mask);
}

// Strings are read by one scanner that knows escapes: an escaped quote inside an escaped JSON value does
// not end it, and an escaped quote inside brackets opens no string that runs to the line's end.
TEST(Redaction, EscapedQuotesEndNoValueAndOpenNoString) {
    Masked const must_mask[] = {
        {R"({"level":"debug","body":"{\"user\":\"bob\",\"password\":\"ab\\\"cdCANARY\"}"})",
         R"({"level":"debug","body":"{\"user\":\"bob\",\"password\":\")" + M + R"(\"}"})"},
        {R"("conn = connect(password=os.environ[\"PW\"])\n", "print(conn)\n"])",
         R"("conn = connect(password=)" + M + R"()\n", "print(conn)\n"])"},
        {R"({"version":3,"sourcesContent":["db.connect({password: secrets[\"db\"]}).then(start);\n"],"mappings":"AAAA"})",
         R"({"version":3,"sourcesContent":["db.connect({password: )" + M + R"(}).then(start);\n"],"mappings":"AAAA"})"},
    };
    expect_lines(must_mask, {});
}

// A header, member or address after any character that cannot belong to a name (a diff's '+', a tag, a
// quoted reply's '>', an arrow) is masked as at a line's start.
TEST(Redaction, ANameAfterAnyCharacterOutsideNamesIsAName) {
    Masked const must_mask[] = {
        {"+Cookie: session=CANARY", "+Cookie: " + M},
        {"<td>Set-Cookie: sid=CANARY; Path=/</td>", "<td>Set-Cookie: " + M},
        {"+postgres://admin:CANARY@db/app", "+postgres://admin:" + M + "@db/app"},
        {">  Authorization: Bearer CANARY", ">  Authorization: " + M},
        {"x=password=CANARY", "x=password=" + M},
        {"x = password: CANARY", "x = password: " + M},
        {"case 1 => password: CANARY", "case 1 => password: " + M},
    };
    std::string_view const must_not_mask[] = {
        "X-Cookie: a=b",
        "my_cookie: a=b",
        "if x == password: y",
    };
    expect_lines(must_mask, must_not_mask);
}

// A key block whose header follows a name or a string's opening is masked until its END line; a block
// whose END stands on the same line (a key kept in one string) masks nothing after it.
TEST(Redaction, AKeyBlockAfterOtherText) {
    struct Case {
        std::string text;
        std::string want;
    };
    Case const cases[] = {
        {"PRIVATE_KEY=\"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nqm3Xz+1\n-----END RSA PRIVATE "
         "KEY-----\"\nN=1",
         "PRIVATE_KEY=\"" + M + "\n" + M + "\n" + M + "\n" + M + "\nN=1"},
        {"KEY = \"\"\"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1r\n-----END OPENSSH PRIVATE KEY-----\"\"\"\nx = "
         "1",
         "KEY = \"\"\"" + M + "\n" + M + "\n" + M + "\nx = 1"},
        {"export K='-----BEGIN EC PRIVATE KEY-----\\\nMHcCAQEE\n-----END EC PRIVATE KEY-----'",
         "export K='" + M + "\n" + M + "\n" + M},
        {R"({"type":"sa","private_key":"-----BEGIN PRIVATE KEY-----\nMIIEv\n-----END PRIVATE KEY-----\n","id":"x"})"
         "\nnext line",
         R"({"type":"sa","private_key":")" + M +
             R"(","id":"x"})"
             "\nnext line"},
        {"-----BEGIN PRIVATE KEY-----\\nMIIEv\\n-----END PRIVATE KEY-----\\n\",\nafter", M + "\\n\",\nafter"},
        // The END line of one key may open the next.
        {"-----BEGIN PRIVATE KEY-----\nMIIEv\n-----END PRIVATE KEY----- -----BEGIN PRIVATE KEY-----\nMIIEw\n"
         "-----END PRIVATE KEY-----\nafter",
         M + " (private key removed)\n" + M + "\n" + M + "\n" + M + "\n" + M + "\nafter"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_text(c.text), c.want);
    }
}

// A line ending in a word that starts like a key's prefix joins the next line only when that line
// goes on like the key's body.
TEST(Redaction, OrdinaryTextAfterAKeyPrefix) {
    std::string const texts[] = {
        "Sales grew fastest in ASIA\npopulationgrowth was high",
        "Markets in ASIAN\ncountriesandregions moved",
        "ASIA\nPACIFICREGIONS", // too short for a key id
        "keys start with sk_live_\nfollowed by digits",
    };
    for (auto const& text : texts)
        EXPECT_EQ(redact_text(text), text) << text;
    EXPECT_EQ(redact_text("id ASIA\nIOSFODNN7EXAMPLE x"), "id ASIA\n" + M + " x");
}

// Lines of many assignments, encoded or not, are redacted whole.
TEST(Redaction, LongLinesOfAssignments) {
    std::string encoded;
    std::string want;
    for (int index = 0; index < 20000; ++index) {
        encoded +=
            "redirect_uri%3Dhttps%253A%252F%252Fx%26state%3Dabc123%26password%3Dpw" + std::to_string(index) + "%26";
        want += "redirect_uri%3Dhttps%253A%252F%252Fx%26state%3Dabc123%26password%3D" + M + "%26";
    }
    RedactionState state;
    EXPECT_EQ(redact_secrets(encoded, state), want);
    std::string const separators(3 * 200000, '=');
    std::string percent;
    for (int index = 0; index < 200000; ++index)
        percent += "%3D";
    EXPECT_EQ(redact_secrets(separators, state), separators);
    EXPECT_EQ(redact_secrets(percent, state), percent);
}

// Lines that repeat what a rule looks along the line for (key boundaries, headers, colons, arrows,
// name/value pairs) are redacted whole; each is read in time linear in its length.
TEST(Redaction, LongLinesOfOneShape) {
    auto times = [](std::string_view piece, std::size_t count) {
        std::string text;
        text.reserve(piece.size() * count);
        for (std::size_t index = 0; index < count; ++index)
            text += piece;
        return text;
    };
    constexpr std::size_t n = 40000;
    std::string const header = "-----BEGIN PRIVATE KEY----- a ";
    std::string const block = "\"-----BEGIN PRIVATE KEY-----\\n-----END PRIVATE KEY-----\", ";
    Masked const cases[] = {
        {"x " + times(header, n), ""},
        {"x " + times(header, n) + "-----END PRIVATE KEY-----", "x " + M},
        {times("-----BEGIN", 3 * n), ""},
        {times("-----END PRIVATE KEY-----", 2 * n), ""},
        {times(block, n), times("\"" + M + "\", ", n)},
        {"a=1 " + times("\"Authorization: ", 2 * n), ""},
        {"a=1 " + times("Cookie: ", 3 * n), "a=1 Cookie: " + M + " "},
        {"a=1 " + times("password: ", 2 * n), "a=1 " + times("password: " + M + " ", n)},
        {"a=1 " + times("(", 10 * n) + " password: x", "a=1 " + times("(", 10 * n) + " password: " + M},
        {"a=1 " + times("'password' => ", 2 * n), "a=1 " + times("'password' => '" + M + "' => ", n)},
        {"a=1 " + times("token => ", 3 * n), ""},
        {times("{\"name\": \"Authorization\", ", n), ""},
        {times("\"value\": \"a\", \"name\": \"b\", ", n), ""},
        {times("=>", 5 * n), ""},
        {times(":", 10 * n), ""},
        {times(" ", 10 * n) + "\"name\": \"Cookie\",", ""},
        {"a=1 " + times("password: str = (", n), "a=1 password: " + M},
        {"a=1 " + times("password: a[", 2 * n), "a=1 password: " + M},
        {"a=1 " + times("password=(", 2 * n), "a=1 password=" + M},
        {"a=1 " + times("password := ", 2 * n), "a=1 " + times("password := " + M + " := ", n)},
        {"a=1 " + times("\\\"password\\\": ", 2 * n), "a=1 " + times("\\\"password\\\": \\\"" + M + "\\\": ", n)},
        {"a=1 " + times("password=env(", n) + times(")", n), "a=1 password=" + M},
        {"a=1 " + times("password: a || ", n), "a=1 password: " + M + " "},
        {"a=1 " + times("(user: a, password: b, ", n), "a=1 " + times("(user: a, password: " + M + ", ", n)},
        {"a=1 " + times("f(user: a, password: b) ", n), "a=1 " + times("f(user: a, password: " + M + ") ", n)},
        {"a=1 " + times("def (user: a, password: b, ", n), ""},
        {times("define('PASSWORD', '', ", n), "define('PASSWORD', '" + M + "'"},
        {times("define('PASSWORD', ''); ", n), ""},
        {times("password = '' ", 2 * n), ""},
        {"a=1 password: \\\"" + times("ab\\\\\\\"", n), "a=1 password: \\\"" + M},
        {"a=1 password=" + times("[\\\"a\\\"]", n) + " b", "a=1 password=" + M + " b"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        RedactionState state;
        auto const shown = redact_secrets(c.line, state);
        if (c.want.empty())
            EXPECT_TRUE(shown == c.line) << shown.substr(0, 200);
        else
            EXPECT_TRUE(shown == c.want) << shown.substr(0, 200);
    }
}

TEST(Redaction, KeyNames) {
    struct Case {
        std::string_view key;
        bool secret;
    };
    Case const cases[] = {
        {"DB_PASSWORD", true}, {"export GITHUB_TOKEN", true},
        {"oauth", true},       {"MY_APIKEY", true},
        {"secretKey", true},   {"$client_secret", true},
        {"pass%77ord", true},  {"api%5Fkey", true},
        {"apiKey", true},      {"tokens", false},
        {"author", false},     {"max_tokens", false},
        {"", false},           {" '-.$ ", false},
        {"url", false},        {"passwd", true},
        {"user", false},       {"aws.secret_access_key", true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_secret_key_name(c.key), c.secret) << c.key;
}

TEST(Redaction, PrivateKeyBlockSpansLines) {
    std::vector<std::string> lines = {"before = 1", "  -----BEGIN RSA PRIVATE KEY-----"};
    for (int body = 0; body < 26; ++body)
        lines.push_back("MIIEpAIBAAKCAQEA" + std::to_string(body));
    lines.push_back("-----END RSA PRIVATE KEY-----");
    lines.push_back("token=abc");
    lines.push_back("after");

    RedactionState state;
    std::vector<std::string> out;
    for (auto const& line : lines)
        out.push_back(redact_secrets(line, state));
    ASSERT_EQ(out.size(), 31u);
    EXPECT_EQ(out[0], "before = 1");
    EXPECT_EQ(out[1], M + " (private key removed)");
    for (std::size_t index = 2; index <= 28; ++index)
        EXPECT_EQ(out[index], M) << index;
    EXPECT_EQ(out[29], "token=" + M);
    EXPECT_EQ(out[30], "after");
    EXPECT_FALSE(state.inside_private_key);
}

TEST(Redaction, WholeText) {
    EXPECT_EQ(redact_text("a\r\nb\r\n"), "a\nb\n");
    EXPECT_EQ(redact_text("plain\rtext"), "plain\rtext");
    EXPECT_EQ(redact_text("x\npassword = 1\n-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\ny"),
              "x\npassword = " + M + "\n" + M + " (private key removed)\n" + M + "\n" + M + "\ny");
}
