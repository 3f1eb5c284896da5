#include <algorithm>
#include <expected>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "StillowCore/DomainNormalizer.hpp"
#include "StillowCore/SumType.hpp"
#include "StillowCore/Text.hpp"

namespace stillow::core {
namespace {

using Result = DomainNormalizationResult;
using Error = DomainNormalizationError;

Domain domain(std::string_view name) { return *Domain::make(name); }

const DomainNormalizer& normalizer() {
  static const DomainNormalizer instance{
      PublicSuffixList("com\nnet\nuk\nco.uk\n*.ck\n!www.ck\nde\n中国\n公司.cn\n")};
  return instance;
}

void expectResult(std::string_view input, const Result& expected) {
  const auto actual = normalizer().normalize(input);
  ASSERT_TRUE(actual) << input;
  EXPECT_EQ(*actual, expected) << input;
}

void expectError(std::string_view input, const Error& expected) {
  const auto actual = normalizer().normalize(input);
  ASSERT_FALSE(actual) << input;
  EXPECT_EQ(actual.error(), expected) << input;
}

TEST(DomainNormalizer, stripsAURLDownToItsRegistrableDomain) {
  expectResult(
      "  HTTPS://user:secret@Www.Example.COM:8443/path?query#fragment\n",
      Result::normalizedToRegistrable{
          domain("example.com"), "HTTPS://user:secret@Www.Example.COM:8443/path?query#fragment"});
}

TEST(DomainNormalizer, takesCaseAndAFinalDotForNoChange) {
  expectResult("Example.com.", Result::alreadyRegistrable{domain("example.com")});
  expectResult("example.com", Result::alreadyRegistrable{domain("example.com")});
  expectResult(" \u200B EXAMPLE.COM \r\n", Result::alreadyRegistrable{domain("example.com")});
}

TEST(DomainNormalizer, tellsANarrowerSubdomain) {
  expectResult("mail.example.co.uk",
               Result::narrowerSubdomain{domain("mail.example.co.uk"), domain("example.co.uk")});
  expectResult("https://www.mail.example.com/",
               Result::narrowerSubdomain{domain("mail.example.com"), domain("example.com")});
}

TEST(DomainNormalizer, refusesBarePublicSuffixes) {
  expectError("co.uk", Error::publicSuffixOnly{"co.uk"});
  expectError("COM", Error::publicSuffixOnly{"com"});
  expectError("localhost", Error::publicSuffixOnly{"localhost"});
  expectError("b.ck", Error::publicSuffixOnly{"b.ck"});
  expectError("中国", Error::publicSuffixOnly{"xn--fiqs8s"});
}

TEST(DomainNormalizer, refusesAddresses) {
  expectError("192.168.0.1", Error::ipAddressUnsupported{"192.168.0.1"});
  expectError("10.1", Error::ipAddressUnsupported{"10.1"});
  expectError("123", Error::ipAddressUnsupported{"123"});
  expectError("http://10.1:80/", Error::ipAddressUnsupported{"10.1"});
  expectError("[::1]", Error::ipAddressUnsupported{"[::1]"});
  expectError("http://[::1]:80/x", Error::ipAddressUnsupported{"[::1]:80"});
  expectError("fe80::1", Error::ipAddressUnsupported{"fe80::1"});
  expectError("１９２.168.0.1", Error::ipAddressUnsupported{"192.168.0.1"});
  expectResult("1.2.3.example",
               Result::narrowerSubdomain{domain("1.2.3.example"), domain("3.example")});
}

// Only the whole host is looked at. What comes out here is the one kind of name that is refused
// when it is typed itself.
TEST(DomainNormalizer, doesNotTakeDigitsBehindAnotherLabelForAnAddress) {
  expectResult("www.192.11", Result::normalizedToRegistrable{domain("192.11"), "www.192.11"});
  expectError("192.11", Error::ipAddressUnsupported{"192.11"});
}

TEST(DomainNormalizer, wantsDigitsBehindAColon) {
  expectError("example.com:abc", Error::invalidHostname{"example.com:abc"});
  expectError("example.com:", Error::invalidHostname{"example.com:"});
  expectError("example.com:8４", Error::invalidHostname{"example.com:8４"});
  expectResult("example.com:80",
               Result::normalizedToRegistrable{domain("example.com"), "example.com:80"});
  expectError(":80", Error::noHost{});
}

TEST(DomainNormalizer, refusesInputWithoutAHost) {
  expectError("http://", Error::noHost{});
  expectError("http:///path", Error::noHost{});
  expectError("user@", Error::noHost{});
  expectError(".", Error::noHost{});
  expectError("   ", Error::emptyInput{});
  expectError("", Error::emptyInput{});
  expectError("\u200B\u2028", Error::emptyInput{});
}

TEST(DomainNormalizer, refusesWhatIsNoDomain) {
  expectError("a b.com", Error::invalidHostname{"a b.com"});
  expectError("A..com", Error::invalidHostname{"a..com"});
  expectError("exa,mple.com", Error::invalidHostname{"exa,mple.com"});
  expectError("ü..com", Error::invalidHostname{"ü..com"});
  expectError("ü\uE000.com", Error::invalidHostname{"ü\uE000.com"});
  expectError("＆.com", Error::invalidHostname{"&.com"});
  expectError("a\xFF.com", Error::invalidHostname{"a\xFF.com"});
}

TEST(DomainNormalizer, cutsAtTheFirstOfEachSeparator) {
  const auto reduced = [](std::string_view input) {
    expectResult(input, Result::normalizedToRegistrable{domain("example.com"), std::string(input)});
  };
  reduced("example.com/");
  reduced("example.com?a/b#c");
  reduced("example.com#a?b/c");
  reduced("a@b@example.com");
  reduced("x://example.com");
  reduced("://example.com");
  reduced("www.example.com");
  reduced("www.www.example.com");
  reduced("example.com/?next=@other.net");
  reduced("other.net?next=http://example.com");
}

TEST(DomainNormalizer, keepsWWWWhereItIsTheRegistrableDomain) {
  expectResult("www.ck", Result::alreadyRegistrable{domain("www.ck")});
  expectResult("www.www.ck", Result::normalizedToRegistrable{domain("www.ck"), "www.www.ck"});
  expectResult("www.com", Result::alreadyRegistrable{domain("www.com")});
  expectResult("www.a.b.ck", Result::normalizedToRegistrable{domain("a.b.ck"), "www.a.b.ck"});
}

TEST(DomainNormalizer, convertsToTheASCIIForm) {
  expectResult("Bücher.de",
               Result::normalizedToRegistrable{domain("xn--bcher-kva.de"), "Bücher.de"});
  expectResult("shop.bücher.de", Result::narrowerSubdomain{domain("shop.xn--bcher-kva.de"),
                                                           domain("xn--bcher-kva.de")});
  expectResult("例。公司.cn",
               Result::normalizedToRegistrable{domain("xn--fsq.xn--55qx5d.cn"), "例。公司.cn"});
  // The full-width stop becomes one more final dot.
  expectResult("bücher.de。",
               Result::normalizedToRegistrable{domain("xn--bcher-kva.de"), "bücher.de。"});
}

TEST(DomainNormalizer, readsSignsAsCharacters) {
  // With a mark on them neither the slashes nor the sign @ divide anything.
  expectError("http://\u0338example.com", Error::invalidHostname{"http:"});
  expectError("a@\u0301example.com", Error::invalidHostname{"a@\u0301example.com"});
}

// A text of a few pieces, among them what parts a URL and what looks like it.
std::string typedAtRandom(std::mt19937_64& random) {
  constexpr std::string_view pieces[]{
      "www.",    "a",    "mail", ".",      "co",   "uk",   "com", "ck",      "ü",      "中国",
      "。",      "://",  "/",    "@",      "[",    ":",    "80",  "1",       "-",      "ﬁ",
      "ẞ",       ".com", ".de",  ".co.uk", "xn--", " ",    "℀",   "？",      "\u00AD", "é",
      "e\u0301", ".jp",  "kobe", ".x",     "＆",   "?",    "#",   "\u0301",  "WWW.",   "Example",
      "K",       "İ",    "ο",    "Σ",      "..",   "\xC3", "\n",  "https://"};
  std::string typed;
  for (auto count = 1 + random() % 6; count > 0; --count) {
    typed += pieces[random() % std::size(pieces)];
  }
  return typed;
}

// The steps one after the other, each on the whole text, with no shortcut for what is common.
std::expected<Result, Error> normalizePlainly(const DomainNormalizer& normalizer,
                                              std::string_view input) {
  const std::string trimmed(text::trimmingWhitespaceAndNewlines(input));
  if (trimmed.empty()) return std::unexpected(Error::emptyInput{});
  if (!text::isValidUTF8(trimmed)) return std::unexpected(Error::invalidHostname{trimmed});
  bool isChanged = false;
  std::string rest = trimmed;
  const auto keep = [&](std::size_t from, std::size_t to) {
    isChanged = true;
    rest = rest.substr(from, to - from);
  };
  if (const auto at = text::find(rest, "://"); at != std::string::npos) keep(at + 3, rest.size());
  for (const std::string_view sign : {"/", "?", "#"}) {
    if (const auto at = text::find(rest, sign); at != std::string::npos) keep(0, at);
  }
  if (const auto at = text::findLast(rest, '@'); at != std::string::npos) keep(at + 1, rest.size());
  if (text::hasPrefix(rest, "[")) return std::unexpected(Error::ipAddressUnsupported{rest});
  if (const auto colon = text::find(rest, ":"); colon != std::string::npos) {
    if (text::find(rest, ":", colon + 1) != std::string::npos) {
      return std::unexpected(Error::ipAddressUnsupported{rest});
    }
    const std::string port = rest.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
      return std::unexpected(Error::invalidHostname{rest});
    }
    keep(0, colon);
  }
  rest = text::lowercased(rest);
  if (text::hasSuffix(rest, '.')) rest.pop_back();
  if (rest.empty()) return std::unexpected(Error::noHost{});
  std::string host = rest;
  if (!Domain::make(host)) return std::unexpected(Error::invalidHostname{host});
  host = Domain::make(host)->name();
  if (!text::isASCII(host)) {
    const auto ascii = text::asciiHost(host);
    if (!ascii) return std::unexpected(Error::invalidHostname{host});
    isChanged = true;
    if (!Domain::make(*ascii)) return std::unexpected(Error::invalidHostname{*ascii});
    host = Domain::make(*ascii)->name();
  }
  if (host.find_first_not_of("0123456789.") == std::string::npos) {
    return std::unexpected(Error::ipAddressUnsupported{host});
  }
  const auto registrable = normalizer.publicSuffixList.registrableDomain(host);
  if (!registrable) return std::unexpected(Error::publicSuffixOnly{host});
  const auto labels = [](std::string_view name) { return std::ranges::count(name, '.') + 1; };
  while (labels(host) > labels(*registrable) && host.starts_with("www.")) {
    isChanged = true;
    host = host.substr(4);
  }
  if (host != *registrable) return Result::narrowerSubdomain{domain(host), domain(*registrable)};
  if (isChanged) return Result::normalizedToRegistrable{domain(host), trimmed};
  return Result::alreadyRegistrable{domain(host)};
}

TEST(DomainNormalizer, agreesWithThePlainSteps) {
  const DomainNormalizer real{PublicSuffixList::fromResource()};
  std::mt19937_64 random(86'400);
  for (int round = 0; round < 60'000; ++round) {
    const std::string input = typedAtRandom(random);
    ASSERT_EQ(real.normalize(input), normalizePlainly(real, input)) << input;
  }
}

// What came out can be put in again: the same name comes out, and nothing more is left to do,
// but for the names of digits above.
TEST(DomainNormalizer, changesNothingInANormalizedName) {
  const DomainNormalizer real{PublicSuffixList::fromResource()};
  std::mt19937_64 random(86'400);
  std::size_t accepted = 0;
  for (int round = 0; round < 60'000; ++round) {
    const std::string input = typedAtRandom(random);
    const auto first = real.normalize(input);
    if (!first) continue;
    ++accepted;
    const Domain registrable = match(
        *first, [](const Result::alreadyRegistrable& result) { return result.domain; },
        [](const Result::normalizedToRegistrable& result) { return result.registrable; },
        [](const Result::narrowerSubdomain& result) { return result.registrable; });
    if (registrable.name().find_first_not_of("0123456789.") == std::string::npos) continue;
    ASSERT_EQ(real.normalize(registrable.name()), Result(Result::alreadyRegistrable{registrable}))
        << input;
    if (const auto* subdomain = getIf<Result::narrowerSubdomain>(*first)) {
      ASSERT_EQ(real.normalize(subdomain->narrow.name()), *first) << input;
      ASSERT_TRUE(subdomain->narrow.name().ends_with("." + std::string(registrable.name())))
          << input;
    }
  }
  EXPECT_GT(accepted, 3'000U);
}

}  // namespace
}  // namespace stillow::core
