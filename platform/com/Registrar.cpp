/*
 * Applies or undoes a registration script, a text of nested keys and values under registry roots.
 * Parser first cuts the whole text into tokens, replacing %variables% on the way, then builds a
 * tree of ScriptRoot and ScriptKey by recursive descent. ApplyRegistrationScript walks that tree
 * only after the parse has succeeded, so a syntax error leaves the store untouched. RegisterKey
 * and UnregisterKey read the same tree, and a key's flag decides what each does with it. Roots are
 * updated one by one in script order, and the first failing update ends the run.
 */
#include "platform/com/Registrar.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace platform::com {

namespace {

// Plain keys are added on registering and removed on unregistering if no subkeys are left.
// NoRemove keeps the key on unregistering and takes out just its listed values. ForceRemove wipes
// the old key before writing it and removes the whole key on unregistering. Delete removes the key
// in both directions and does not create it.
enum class KeyFlag { Plain, NoRemove, ForceRemove, Delete };

// `data` holds the bytes as they go to the registry, including the ending NUL of a REG_SZ. For a
// key's default value `name` stays empty.
struct ScriptValue {
    std::string name;
    uint32_t type = REG_SZ;
    std::vector<uint8_t> data;
};

struct ScriptKey {
    KeyFlag flag = KeyFlag::Plain;
    std::string name;
    // Tells a key without a default value from one whose default is the empty text.
    bool hasDefault = false;
    ScriptValue defaultValue;
    std::vector<ScriptValue> values;
    std::vector<ScriptKey> subkeys;
};

struct ScriptRoot {
    RegistryRoot root;
    std::vector<ScriptKey> keys;
};

// `quoted` separates literal text from syntax: a quoted brace or keyword is just a name. `line`
// serves the error messages.
struct Token {
    std::string text;
    bool quoted = false;
    size_t line = 0;
};

// Good for one Parse call, since the tokens and the position are not reset. It keeps a view of the
// script and a reference to the variables, so both must outlive it.
class Parser {
public:
    Parser(std::string_view script, const RegistrarVariables& vars) : m_script(script), m_vars(vars) {}

    bool Parse(std::vector<ScriptRoot>* roots)
    {
        // All tokens exist before parsing starts. The parse methods hold references and pointers
        // into m_tokens, which would dangle if the vector still grew.
        if (!Tokenize())
            return false;
        while (m_pos < m_tokens.size()) {
            const Token& t = m_tokens[m_pos++];
            ScriptRoot root;
            if (!RootFromName(t.text, &root.root))
                return Fail(t, "unknown root key");
            if (!Expect("{") || !ParseKeys(&root.keys, 0))
                return false;
            roots->push_back(std::move(root));
        }
        return true;
    }

    const std::string& Error() const { return m_error; }

private:
    static bool RootFromName(const std::string& n, RegistryRoot* root)
    {
        if (RegistryNamesEqual(n, "HKCR") || RegistryNamesEqual(n, "HKEY_CLASSES_ROOT"))
            *root = RegistryRoot::ClassesRoot;
        else if (RegistryNamesEqual(n, "HKLM") || RegistryNamesEqual(n, "HKEY_LOCAL_MACHINE"))
            *root = RegistryRoot::LocalMachine;
        else if (RegistryNamesEqual(n, "HKCU") || RegistryNamesEqual(n, "HKEY_CURRENT_USER"))
            *root = RegistryRoot::CurrentUser;
        else
            return false;
        return true;
    }

    bool Fail(const Token& t, const char* what)
    {
        m_error = "line " + std::to_string(t.line) + ": " + what + " at '" + t.text + "'";
        return false;
    }
    bool FailEnd(const char* what)
    {
        m_error = std::string(what) + " at the end of the script";
        return false;
    }

    // Appends `raw` to `out` with each %name% replaced and %% turned into one percent sign.
    // Inserted text is not scanned again, so a percent sign inside a variable's value stays as it
    // is.
    bool Substitute(std::string_view raw, size_t line, std::string* out)
    {
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '%') {
                out->push_back(raw[i]);
                continue;
            }
            size_t end = raw.find('%', i + 1);
            if (end == std::string_view::npos) {
                m_error = "line " + std::to_string(line) + ": unterminated variable";
                return false;
            }
            std::string_view name = raw.substr(i + 1, end - i - 1);
            if (name.empty()) {
                out->push_back('%');
            } else {
                bool found = false;
                for (const auto& [n, v] : m_vars) {
                    if (RegistryNamesEqual(n, name)) {
                        *out += v;
                        found = true;
                        break;
                    }
                }
                if (!found) {
                    m_error = "line " + std::to_string(line) + ": unknown variable %" + std::string(name) + "%";
                    return false;
                }
            }
            // Lands on the closing percent sign; the loop's own increment steps past it.
            i = end;
        }
        return true;
    }

    // Cuts the script into punctuation, quoted texts and bare words. Variables are replaced inside
    // a token already cut, so a value with spaces, braces or quotes cannot split into several
    // tokens.
    bool Tokenize()
    {
        size_t line = 1;
        size_t i = 0;
        const std::string_view s = m_script;
        while (i < s.size()) {
            char c = s[i];
            if (c == '\n') {
                ++line;
                ++i;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++i;
            } else if (c == '=' || ((c == '{' || c == '}') && (i + 1 == s.size() ||
                                                                 std::isspace(static_cast<unsigned char>(s[i + 1]))))) {
                // A brace followed by more text starts a name, such as a braced identifier.
                m_tokens.push_back({std::string(1, c), false, line});
                ++i;
            } else if (c == '\'') {
                std::string raw;
                size_t j = i + 1;
                for (;;) {
                    if (j >= s.size()) {
                        m_error = "line " + std::to_string(line) + ": unterminated quoted text";
                        return false;
                    }
                    if (s[j] == '\'') {
                        // A doubled quote stands for one quote within the text: 'it''s' gives
                        // it's.
                        if (j + 1 < s.size() && s[j + 1] == '\'') {
                            raw.push_back('\'');
                            j += 2;
                            continue;
                        }
                        break;
                    }
                    if (s[j] == '\n')
                        ++line;
                    raw.push_back(s[j++]);
                }
                // Line breaks inside the quotes have been counted by now, so an error about this
                // token names the line where the text ends.
                Token t{{}, true, line};
                if (!Substitute(raw, line, &t.text))
                    return false;
                m_tokens.push_back(std::move(t));
                i = j + 1;
            } else {
                size_t j = i;
                // Braces do not end a word, so {ABC} is one token, and so is Name{ : an opening
                // brace needs a space before it and after it to count as punctuation.
                while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])) && s[j] != '=' &&
                       s[j] != '\'')
                    ++j;
                Token t{{}, false, line};
                if (!Substitute(s.substr(i, j - i), line, &t.text))
                    return false;
                m_tokens.push_back(std::move(t));
                i = j;
            }
        }
        return true;
    }

    // Quoted text is no keyword, which lets a script name a key 'Delete' or 'val' by quoting it.
    bool IsWord(const Token& t, const char* word) const { return !t.quoted && RegistryNamesEqual(t.text, word); }

    // Consumes the token when it matches and records an error when it does not; Peek just looks
    // and leaves the position alone.
    bool Expect(const char* punct)
    {
        if (m_pos >= m_tokens.size())
            return FailEnd("missing punctuation");
        const Token& t = m_tokens[m_pos];
        if (t.quoted || t.text != punct)
            return Fail(t, (std::string("expected '") + punct + "'").c_str());
        ++m_pos;
        return true;
    }

    bool Peek(const char* punct) const
    {
        return m_pos < m_tokens.size() && !m_tokens[m_pos].quoted && m_tokens[m_pos].text == punct;
    }

    bool ParseTypedValue(ScriptValue* value)
    {
        // A type word and its text are taken as a pair, so two tokens must be left.
        if (m_pos + 1 >= m_tokens.size())
            return FailEnd("missing value");
        const Token& type = m_tokens[m_pos++];
        const Token& text = m_tokens[m_pos++];
        if (!text.quoted)
            return Fail(text, "a value must be quoted");
        if (IsWord(type, "s")) {
            value->type = REG_SZ;
            value->data.assign(text.text.begin(), text.text.end());
            // The ending NUL is part of the stored data: 'abc' takes four bytes.
            value->data.push_back(0);
        } else if (IsWord(type, "d")) {
            const std::string& n = text.text;
            // The prefix counts only with something after it: 0x1F is read as hex 1F, 31, while a
            // bare 0x is read as decimal, stops at the x and is refused.
            bool hex = n.size() > 2 && n[0] == '0' && (n[1] == 'x' || n[1] == 'X');
            char* end = nullptr;
            // strtoull sets errno on overflow but does not reset it on success, so an older error
            // would make a good number fail.
            errno = 0;
            unsigned long long v = std::strtoull(n.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
            // strtoull accepts a sign and wraps negative numbers round, hence the test of the
            // first character. The test of *end catches trailing text, as in 12ab.
            if (n.empty() || *end || errno || v > UINT32_MAX || n[0] == '-' || n[0] == '+')
                return Fail(text, "not a 32-bit number");
            value->type = REG_DWORD;
            // The four bytes are stored in the machine's own order: 31 becomes 1F 00 00 00 on a
            // little-endian processor.
            uint32_t d = uint32_t(v);
            value->data.assign(reinterpret_cast<uint8_t*>(&d), reinterpret_cast<uint8_t*>(&d) + 4);
        } else if (IsWord(type, "b")) {
            const std::string& h = text.text;
            if (h.size() % 2)
                return Fail(text, "odd number of hex digits");
            value->type = REG_BINARY;
            for (size_t i = 0; i < h.size(); i += 2) {
                // Both digits are checked first because strtoul would accept a sign or a space and
                // stop quietly at a bad digit. An empty text passes and gives a value with no
                // bytes.
                if (!std::isxdigit(static_cast<unsigned char>(h[i])) ||
                    !std::isxdigit(static_cast<unsigned char>(h[i + 1])))
                    return Fail(text, "not hex bytes");
                value->data.push_back(uint8_t(std::strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
            }
        } else {
            return Fail(type, "unknown value type");
        }
        return true;
    }

    // Key names are stricter than value names: they may not be empty or hold a backslash, the
    // separator of registry paths. An empty value name passes and means the key's default value,
    // which RegisterKey also writes under the empty name.
    bool ValidName(const Token& t, bool keyName)
    {
        if (t.text.empty() && keyName)
            return Fail(t, "empty key name");
        if (t.text.find('\0') != std::string::npos || (keyName && t.text.find('\\') != std::string::npos))
            return Fail(t, "bad name");
        return true;
    }

    // Keys directly below a root, up to its '}'.
    bool ParseKeys(std::vector<ScriptKey>* keys, int depth)
    {
        for (;;) {
            if (m_pos >= m_tokens.size())
                return FailEnd("missing '}'");
            if (Peek("}")) {
                ++m_pos;
                return true;
            }
            // A root has no ScriptKey of its own that could hold the value.
            if (IsWord(m_tokens[m_pos], "val"))
                return Fail(m_tokens[m_pos], "a value outside a key");
            if (!ParseOneKey(keys, depth))
                return false;
        }
    }

    // The inside of a key's block: values and subkeys, up to its '}'.
    bool ParseBlock(ScriptKey* key, int depth)
    {
        for (;;) {
            if (m_pos >= m_tokens.size())
                return FailEnd("missing '}'");
            if (Peek("}")) {
                ++m_pos;
                return true;
            }
            // Values and subkeys may be mixed in the script, but they go to separate lists, so
            // RegisterKey writes a key's values before its subkeys whatever their order in the
            // text.
            if (IsWord(m_tokens[m_pos], "val")) {
                ++m_pos;
                if (m_pos >= m_tokens.size())
                    return FailEnd("missing value name");
                const Token& name = m_tokens[m_pos++];
                if (!ValidName(name, false))
                    return false;
                ScriptValue value;
                value.name = name.text;
                if (!Expect("=") || !ParseTypedValue(&value))
                    return false;
                key->values.push_back(std::move(value));
                continue;
            }
            if (!ParseOneKey(&key->subkeys, depth))
                return false;
        }
    }

    // Reads an optional flag word, the name, an optional default value and an optional block, in
    // that order, as in: NoRemove Name = s 'text' { ... }. The callers have already checked that a
    // token is left.
    bool ParseOneKey(std::vector<ScriptKey>* keys, int depth)
    {
        // Keys directly under a root have depth 0, so 33 levels are accepted and the next is
        // refused. This also bounds the recursion of RegisterKey and UnregisterKey, which follow
        // the same tree.
        if (depth > 32)
            return FailEnd("keys nested too deeply");
        const Token& first = m_tokens[m_pos++];
        ScriptKey key;
        const Token* name = &first;
        if (IsWord(first, "NoRemove") || IsWord(first, "ForceRemove") || IsWord(first, "Delete")) {
            key.flag = IsWord(first, "NoRemove")      ? KeyFlag::NoRemove
                       : IsWord(first, "ForceRemove") ? KeyFlag::ForceRemove
                                                      : KeyFlag::Delete;
            if (m_pos >= m_tokens.size())
                return FailEnd("missing key name");
            name = &m_tokens[m_pos++];
        }
        // Catches a missing name, as in "NoRemove {", which would otherwise create a key called
        // "{".
        if (!name->quoted && (name->text == "{" || name->text == "}" || name->text == "="))
            return Fail(*name, "expected a key name");
        if (!ValidName(*name, true))
            return false;
        key.name = name->text;
        if (Peek("=")) {
            ++m_pos;
            key.hasDefault = true;
            if (!ParseTypedValue(&key.defaultValue))
                return false;
        }
        if (Peek("{")) {
            ++m_pos;
            if (!ParseBlock(&key, depth + 1))
                return false;
        }
        keys->push_back(std::move(key));
        return true;
    }

    std::string_view m_script;
    const RegistrarVariables& m_vars;
    std::vector<Token> m_tokens;
    size_t m_pos = 0;
    std::string m_error;
};

void RegisterKey(RegistryKey& parent, const ScriptKey& k)
{
    // Removal comes before AddSubkey so that values and subkeys left from an earlier registration
    // do not survive into the new key.
    if (k.flag == KeyFlag::ForceRemove || k.flag == KeyFlag::Delete)
        parent.RemoveSubkey(k.name);
    if (k.flag == KeyFlag::Delete)
        return;
    RegistryKey& key = parent.AddSubkey(k.name);
    if (k.hasDefault)
        key.SetValue("", k.defaultValue.type, k.defaultValue.data);
    for (const ScriptValue& v : k.values)
        key.SetValue(v.name, v.type, v.data);
    for (const ScriptKey& sub : k.subkeys)
        RegisterKey(key, sub);
}

// Undoes RegisterKey for one key and what the script lists below it. A key that is already gone is
// passed over, so unregistering twice is harmless.
void UnregisterKey(RegistryKey& parent, const ScriptKey& k)
{
    RegistryKey* key = parent.FindSubkey(k.name);
    if (!key)
        return;
    // The whole subtree goes without a look at the script's subkeys, so a NoRemove key below this
    // one is removed too.
    if (k.flag == KeyFlag::ForceRemove || k.flag == KeyFlag::Delete) {
        parent.RemoveSubkey(k.name);
        return;
    }
    // Subkeys go first because the test for emptiness below depends on what they leave behind.
    for (const ScriptKey& sub : k.subkeys)
        UnregisterKey(*key, sub);
    if (k.flag == KeyFlag::NoRemove) {
        for (const ScriptValue& v : k.values)
            key->RemoveValue(v.name);
        return;
    }
    // If the script lists A with subkey B and another program has added C under A, then B is
    // removed, C remains, and A loses just its listed values. Without C, A is removed entirely,
    // along with values the script does not mention. `key` must not be used once the parent has
    // removed it.
    if (key->subkeys.empty())
        parent.RemoveSubkey(k.name);
    else
        for (const ScriptValue& v : k.values)
            key->RemoveValue(v.name);
}

} // namespace

HRESULT ApplyRegistrationScript(RegistryStore& store, std::string_view script, bool doRegister,
                                const RegistrarVariables& variables, std::string* error)
{
    Parser parser(script, variables);
    std::vector<ScriptRoot> roots;
    if (!parser.Parse(&roots)) {
        if (error)
            *error = parser.Error();
        return E_INVALIDARG;
    }
    for (const ScriptRoot& root : roots) {
        // All keys of one root are changed within a single Update call, whose empty path stands
        // for the root itself.
        uint32_t rc = store.Update(root.root, "", true, [&](RegistryKey& top) {
            for (const ScriptKey& k : root.keys) {
                if (doRegister)
                    RegisterKey(top, k);
                else
                    UnregisterKey(top, k);
            }
            // The walkers report no errors, so a failure code seen below comes from the store
            // itself.
            return ERROR_SUCCESS;
        });
        if (rc != ERROR_SUCCESS) {
            if (error)
                *error = "registry update failed with " + std::to_string(rc);
            return HRESULT_FROM_WIN32(rc);
        }
    }
    return S_OK;
}

} // namespace platform::com
