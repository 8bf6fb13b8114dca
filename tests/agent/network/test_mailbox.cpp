// Mailboxes as the settings write them, and the EHLO argument.
#include "agent/network/Mailbox.h"
#include "agent/network/SMTPSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Each row gives a text and the two forms parseMailbox makes of it. The address drops name and
// outer brackets; the header form has brackets even where the text had none. A name of plain words
// stays bare, "J. Smith" gains quotes for its period, an empty quoted name vanishes, and a name
// beyond ASCII swaps its quotes for base64: "Jörg Müller" is 13 bytes in UTF-8 and so 20
// characters encoded. An address beyond ASCII stays raw UTF-8 in both forms.
TEST(Mailbox, AddressForTheEnvelopeAndMailboxForTheHeader) {
  const struct {
    const char* text;
    const char* address;
    const char* header;
  } cases[] = {
      {"agent@example.org", "agent@example.org", "<agent@example.org>"},
      {"  <agent@example.org>\t", "agent@example.org", "<agent@example.org>"},
      {"Backup Agent <agent@example.org>", "agent@example.org", "Backup Agent <agent@example.org>"},
      {"OpsTeam<ops@example.org>", "ops@example.org", "OpsTeam <ops@example.org>"},
      {"\"Ops, Backup\" <agent@example.org>", "agent@example.org", "\"Ops, Backup\" <agent@example.org>"},
      {"\"Say \\\"hi\\\"\" <a@example.org>", "a@example.org", "\"Say \\\"hi\\\"\" <a@example.org>"},
      {"J. Smith <j@example.org>", "j@example.org", "\"J. Smith\" <j@example.org>"},
      {"\"\" <a@example.org>", "a@example.org", "<a@example.org>"},
      {"\"john doe\"@example.org", "\"john doe\"@example.org", "<\"john doe\"@example.org>"},
      {"first.last+tag@[192.0.2.1]", "first.last+tag@[192.0.2.1]", "<first.last+tag@[192.0.2.1]>"},
      {"jörg@example.org", "jörg@example.org", "<jörg@example.org>"},
      {"Jörg Müller <j@example.org>", "j@example.org", "=?UTF-8?B?SsO2cmcgTcO8bGxlcg==?= <j@example.org>"},
      {"\"Müller, Jörg\" <j@example.org>", "j@example.org", "=?UTF-8?B?TcO8bGxlciwgSsO2cmc=?= <j@example.org>"},
      // A ">" or "," in a quoted local part is text, bare or in brackets.
      {"\"a>b\"@example.org", "\"a>b\"@example.org", "<\"a>b\"@example.org>"},
      {"<\"a>b\"@example.org>", "\"a>b\"@example.org", "<\"a>b\"@example.org>"},
      {"Ops <\"a>b\"@example.org>", "\"a>b\"@example.org", "Ops <\"a>b\"@example.org>"},
      {"Ops <\"a,b\"@example.org>", "\"a,b\"@example.org", "Ops <\"a,b\"@example.org>"},
      {"\"x>y\" <\"a\\\">b\"@example.org>", "\"a\\\">b\"@example.org", "\"x>y\" <\"a\\\">b\"@example.org>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Smtp::Mailbox mailbox;
    std::string why;
    // A fatal check, because the two forms mean nothing after a failed parse; it ends the whole
    // table, not just this row.
    ASSERT_TRUE(Smtp::parseMailbox(c.text, mailbox, &why)) << why;
    EXPECT_EQ(mailbox.address, c.address);
    EXPECT_EQ(mailbox.header, c.header);
  }
}

// A long name beyond ASCII goes in several encoded words, each within the
// 75 characters RFC 2047 allows and cut between characters.
TEST(Mailbox, LongNameIsEncodedInShortWholeWords) {
  // Forty times "é" is 80 bytes of UTF-8. The wrapper "=?UTF-8?B?" and "?=" takes 12 of the 75
  // characters, which leaves room for 60 of base64, or 45 bytes, so one word cannot hold the name.
  std::string name;
  for (int i = 0; i < 40; ++i) name += "é";
  Smtp::Mailbox mailbox;
  ASSERT_TRUE(Smtp::parseMailbox(name + " <a@example.org>", mailbox));
  std::string decoded;
  size_t words = 0;
  // The prefix is 10 characters long, hence the "at + 10" below. The body moves on by setting at
  // to the end of the word, and the next search starts there.
  for (size_t at = 0; (at = mailbox.header.find("=?UTF-8?B?", at)) != std::string::npos; ++words) {
    const size_t end = mailbox.header.find("?=", at + 10);
    ASSERT_NE(end, std::string::npos);
    // The 2 adds the closing "?=", so the length measured is that of the whole encoded word.
    EXPECT_LE(end + 2 - at, 75u);
    // base64 of whole characters: every word decodes on its own to UTF-8.
    const std::string text = mailbox.header.substr(at + 10, end - at - 10);
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A small decoder of its own, so that the encoder is not checked against itself. Each letter
    // adds 6 bits and a byte is taken once 8 are waiting: for "w6k=", "w6" gives 12 bits, of which
    // C3 goes out and 4 stay, then "k" makes 10 and gives A9, together one "é". Old bits shift out
    // at the top of the unsigned value, which does no harm as only the lowest ones are read.
    uint32_t bits = 0;
    int count = 0;
    std::string word;
    for (char c : text) {
      if (c == '=') break;
      bits = (bits << 6) | uint32_t(alphabet.find(c));
      if ((count += 6) >= 8) word += char((bits >> (count -= 8)) & 0xFF);
    }
    // With two bytes to a character, an odd count means a word was cut inside one. Filling all 45
    // bytes would do that; 44 is the most that fits.
    EXPECT_EQ(word.size() % 2, 0u) << text;
    decoded += word;
    at = end;
  }
  EXPECT_GT(words, 1u);
  EXPECT_EQ(decoded, name);
  // On its header line the words fold, the last one and the address too.
  std::string line;
  // foldHeader takes the whole field with its name, because "From: " counts towards the length of
  // the first line.
  ASSERT_TRUE(Smtp::foldHeader("From: " + mailbox.header, line));
  EXPECT_NE(line.find("?=\r\n =?UTF-8?B?"), std::string::npos) << line;
  // The last line has no CRLF after it, so find gives npos and min turns that into the end of the
  // text; next + 2 then lies past the end and stops the loop. The CRLF is not counted in the 78.
  for (size_t at = 0, next; at < line.size(); at = next + 2) {
    next = std::min(line.find("\r\n", at), line.size());
    EXPECT_LE(next - at, 78u) << line;
  }
}

// RFC 5322 2.1.1: a header line of at most 998 octets, and of 78 where a
// blank allows a break: plain words, quoted words and encoded words fold
// at blanks outside the address; unfolding gives the field back. A name
// with a word that no line holds is refused.
TEST(Mailbox, HeaderLinesFoldWithinTheLimits) {
  // Repeats a word with single blanks between, up to the given length at most and with no blank at
  // the end. words(100, "A") gives 50 letters and 49 blanks, 99 characters, since another pair
  // would make 101.
  auto words = [](size_t length, const std::string& word) {
    std::string out;
    while (out.size() + word.size() + 1 <= length) out += (out.empty() ? "" : " ") + word;
    return out;
  };
  std::string accents;
  // Six accents and a blank in turn. The last index, 119, gives an accent, so the name does not
  // end in a blank that parsing might drop.
  for (int i = 0; i < 120; ++i) accents += (i % 7 == 6) ? " " : "é";
  const struct {
    const char* name;
    std::string field;
    bool fits;
  } cases[] = {
      {"1000 characters of plain words", "From: " + words(1000, "Ops") + " <a@example.org>", true},
      {"200 characters of plain words", "To: " + words(200, "Backup") + " <a@example.org>", true},
      {"a quoted name", "From: \"" + words(300, "Ops,") + "\" <a@example.org>", true},
      {"a name beyond ASCII", "From: " + accents + " <a@example.org>", true},
      {"a list", "To: " + words(100, "A") + " <a@example.org>, " + words(100, "B") + " <b@example.org>", true},
      {"a quoted local part with blanks", "To: " + words(90, "C") + " <\"john    doe\"@example.org>", true},
      {"a word of 990 characters", "From: x " + std::string(990, 'w') + " <a@example.org>", true},
      {"a word of 1000 characters", "From: " + std::string(1000, 'w') + " <a@example.org>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string field = c.field;
    Smtp::Mailbox mailbox;
    const size_t colon = field.find(": ");
    // Only the row with two mailboxes skips this branch, as parseMailbox takes one at a time; its
    // field is folded just as the table has it.
    if (field.rfind("To: ", 0) != 0 || field.find(">, ") == std::string::npos) {
      // The mailbox as parsed: its header form is what gets folded.
      std::string why;
      const std::string text = field.substr(colon + 2);
      // A word that is too long is refused here, at parsing, and not later by foldHeader. For the
      // row that does not fit there is then no header form to fold, so it ends after the reason is
      // checked.
      ASSERT_EQ(Smtp::parseMailbox(text, mailbox, &why), c.fits) << why;
      if (!c.fits) {
        EXPECT_NE(why.find("a word too long for a header line, which holds at most 998 octets"), std::string::npos)
            << why;
        continue;
      }
      // The header form can differ from the text, as with the accents that become encoded words,
      // so the comparison after unfolding must be with this field and not with the one in the
      // table.
      field = field.substr(0, colon + 2) + mailbox.header;
    }
    std::string folded;
    ASSERT_TRUE(Smtp::foldHeader(field, folded));
    size_t longest = 0;
    for (size_t at = 0, next; at < folded.size(); at = next + 2) {
      next = std::min(folded.find("\r\n", at), folded.size());
      // The longest line is kept and compared once after the loop, because the limit depends on
      // the row.
      longest = std::max(longest, next - at);
      // A continuation line starts with a blank and holds more than blanks.
      if (at != 0) {
        EXPECT_EQ(folded[at], ' ');
        // If a line before the last held only blanks, the search would run on to its CRLF and
        // return next.
        EXPECT_NE(folded.find_first_not_of(" \t", at), next);
      }
    }
    // The word of 990 characters cannot be broken, so its row gets the hard limit. It fits either
    // way: 991 with a blank before it on a line of its own, or exactly 998 after "From: x ".
    EXPECT_LE(longest, c.field.find(std::string(990, 'w')) != std::string::npos ? 998u : 78u) << folded;
    std::string unfolded = folded;
    // Only the CRLF is taken out and the blank after it stays. The result equals the field only if
    // folding put breaks before blanks that were already there and added or dropped nothing else,
    // which matters for the four blanks inside the quoted local part.
    for (size_t at; (at = unfolded.find("\r\n")) != std::string::npos;) unfolded.erase(at, 2);
    EXPECT_EQ(unfolded, field);
    // Never inside the angle brackets.
    EXPECT_EQ(folded.find("\r\n", folded.rfind('<')), std::string::npos) << folded;
  }
}

// The reasons are matched by a part of their text, so the rest of the wording may change. Among
// the bytes, C2 9B is a control character in valid UTF-8, F6 is "ö" in Latin-1, and C0 AF is an
// overlong form of "/", which UTF-8 forbids. Some literals are split after a hex escape because a
// following "a" or "b" would be read as one more hex digit.
TEST(Mailbox, WhatIsNoMailboxIsRefusedWithItsReason) {
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {"Backup Agent agent@example.org", "angle brackets"},
      {"Ops, Backup <agent@example.org>", "a display name with a comma needs quotes"},
      {"a@example.org, b@example.org", "recipients are separated by \";\""},
      {"agent.example.org", "no \"@\""},
      {"Agent <agent@example.org", "not closed"},
      {"Agent <agent@example.org> x", "text follows"},
      {"\"Ops, Backup <agent@example.org>", "quoted string is not closed"},
      {"@example.org", "before the \"@\""},
      {"a..b@example.org", "outside quotes"},
      {".a@example.org", "outside quotes"},
      {"a@-example.org", "not a domain"},
      {"a@example..org", "not a domain"},
      {"a@exa_mple.org", "not a domain"},
      {"a@", "not a domain"},
      {"a@example.org (Backup)", "not a domain"},
      {std::string(65, 'x') + "@example.org", "64 bytes"},
      {"Agent <a@example.org>\r\nBcc: b@example.org", "control character"},
      {"a\x01@example.org", "control character"},
      {"\xC2\x9B" "a@example.org", "control character"},
      {"j\xF6rg@example.org", "not UTF-8"},
      {"\xC0\xAF@example.org", "not UTF-8"},
      // No control in the envelope, quoted or not: TAB, and DEL.
      {"\"a\tb\"@example.org", "holds a TAB"},
      {"Ops <\"a\tb\"@example.org>", "holds a TAB"},
      {"\"a\\\tb\"@example.org", "holds a TAB"},
      {"\"a\x7F" "b\"@example.org", "control character"},
      {"Ops <\"a\x7F" "b\"@example.org>", "control character"},
      {"Ops <\"a>b\"@example.org> x", "text follows"},
      {"Ops <\"a>b@example.org>", "not closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Smtp::Mailbox mailbox;
    std::string why;
    EXPECT_FALSE(Smtp::parseMailbox(c.text, mailbox, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

// Entries come back trimmed but not parsed, with quotes and brackets intact, and empty ones are
// dropped, so " ; ;" gives an empty list. In "a\";b" the escaped quote does not end the string, so
// the semicolon after it does not split.
TEST(Mailbox, ListsSplitOnSemicolonsOutsideQuotesAndBrackets) {
  const struct {
    const char* text;
    std::vector<std::string> entries;
  } cases[] = {
      {" a@example.org ; b@example.org;", {"a@example.org", "b@example.org"}},
      {"\"Ops; Team\" <ops@example.org>;b@example.org", {"\"Ops; Team\" <ops@example.org>", "b@example.org"}},
      {"\"a\\\";b\" <a@example.org>", {"\"a\\\";b\" <a@example.org>"}},
      {"Ops Team <ops@example.org>", {"Ops Team <ops@example.org>"}},
      {" ; ;", {}},
      {"Ops <\"a>b\"@example.org>; x@example.org", {"Ops <\"a>b\"@example.org>", "x@example.org"}},
      {"<\"a;b\"@example.org>;x@example.org", {"<\"a;b\"@example.org>", "x@example.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Smtp::splitMailboxList(c.text), c.entries);
  }
}

// Builds the local address that helloName is given. The text must be a numeric address of the
// family asked for, since inet_pton looks up no names. Port and other fields stay zero.
template <typename Address, int family>
SocketAddress address(const char* text) {
  SocketAddress out;
  Address a{};
  // The family is set through the generic sockaddr because its field has a different name in each
  // of the two structures.
  reinterpret_cast<sockaddr*>(&a)->sa_family = family;
  // Both arms are compiled for both address types, so each needs its cast; void* gives them a
  // common type.
  inet_pton(family, text, family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&a)->sin_addr)
                                            : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr));
  std::memcpy(out.bytes, &a, sizeof a);
  // The length is that of the structure for this family, not of the whole buffer.
  out.length = sizeof a;
  return out;
}
// Pointers to the two instances, to keep the table rows short.
const auto v4 = address<sockaddr_in, AF_INET>;
const auto v6 = address<sockaddr_in6, AF_INET6>;

TEST(HelloName, FullNameElseTheLocalAddressLiteral) {
  // One more letter breaks the label limit. Added to the longest name it breaks both limits at
  // once, with a last label of 64 and 256 in all.
  const std::string label63(63, 'a');
  // Four labels of 63 and three dots: 255, the most RFC 5321 allows.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + label63;
  const struct {
    std::string host;
    SocketAddress local;
    std::string expected;
  } cases[] = {
      {"backup01.corp.example", v4("192.0.2.1"), "backup01.corp.example"},
      {"backup01.corp.example.", v4("192.0.2.1"), "backup01.corp.example"},
      {"backup01", v4("192.0.2.1"), "[192.0.2.1]"},
      {"", v4("127.0.0.1"), "[127.0.0.1]"},
      {"backup01", v6("2001:db8::1"), "[IPv6:2001:db8::1]"},
      {"backup01", v6("::ffff:192.0.2.7"), "[192.0.2.7]"},
      {"bad_name.example", v4("192.0.2.1"), "[192.0.2.1]"},
      {"-x.example", v4("192.0.2.1"), "[192.0.2.1]"},
      {"a..example", v4("192.0.2.1"), "[192.0.2.1]"},
      {"backup01", SocketAddress{}, ""},
      // RFC 5321 Domain: labels of 1 to 63, 255 in all, the top label not all digits.
      {label63 + ".example", v4("192.0.2.1"), label63 + ".example"},
      {label63 + "b.example", v4("192.0.2.1"), "[192.0.2.1]"},
      {"backup01." + label63 + "b", v4("192.0.2.1"), "[192.0.2.1]"},
      {longest, v4("192.0.2.1"), longest},
      {longest + "a", v4("192.0.2.1"), "[192.0.2.1]"},
      {"backup01.123", v4("192.0.2.1"), "[192.0.2.1]"},
      {"123.example", v4("192.0.2.1"), "123.example"},
      // A host named by an address is sent as that address's literal.
      {"10.20.30.40", v4("127.0.0.1"), "[10.20.30.40]"},
      {"10.20.30.40.", v4("127.0.0.1"), "[10.20.30.40]"},
      {"2001:db8::5", v4("127.0.0.1"), "[IPv6:2001:db8::5]"},
      {"10.20.30.040", v4("192.0.2.1"), "[192.0.2.1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(Smtp::helloName(c.host, c.local), c.expected);
  }
}

} // namespace
