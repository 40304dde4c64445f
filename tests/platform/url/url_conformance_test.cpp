// Runs every case of the web-platform-tests URL data (data/urltestdata.json) through the parser.
// Cases listed in known_failures.jsonl are expected to fail, and the test fails when one of them
// starts passing, so the list stays true.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <velmora/url/url.hpp>

namespace {

namespace url = velmora::url;

const std::string DATA_DIR = std::string(VELMORA_SOURCE_DIR) + "/tests/platform/url/data/";

struct Case {
  std::size_t index = 0;
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  std::map<std::string, std::string> expected;  // component name -> value
  std::optional<std::string> known_failure;     // the reason, when listed
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << "input \"" << c.input << "\" base " << (c.base ? "\"" + *c.base + "\"" : "null");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using Key = std::pair<std::string, std::optional<std::string>>;

std::map<Key, std::string> load_known_failures() {
  std::map<Key, std::string> known;
  std::istringstream lines(read_file(DATA_DIR + "../known_failures.jsonl"));
  simdjson::dom::parser parser;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    simdjson::dom::array entry = parser.parse(line).get_array();
    std::optional<std::string> base;
    if (!entry.at(1).is_null()) {
      base = std::string(entry.at(1).get_string().value());
    }
    known[{std::string(entry.at(0).get_string().value()), base}] =
        std::string(entry.at(2).get_string().value());
  }
  return known;
}

std::vector<Case> load_cases() {
  const auto known = load_known_failures();
  std::vector<Case> cases;
  simdjson::dom::parser parser;
  const std::string text = read_file(DATA_DIR + "urltestdata.json");
  simdjson::dom::element doc;
  if (parser.parse(text).get(doc) != simdjson::SUCCESS) {
    return cases;
  }
  for (simdjson::dom::element item : doc.get_array()) {
    if (!item.is_object()) {
      continue;  // section comments
    }
    Case c;
    c.index = cases.size();
    for (auto [key, value] : item.get_object()) {
      if (key == "input") {
        c.input = std::string(value.get_string().value());
      } else if (key == "base") {
        if (!value.is_null()) {
          c.base = std::string(value.get_string().value());
        }
      } else if (key == "failure") {
        c.failure = value.get_bool().value();
      } else if (value.is_string() && key != "relativeTo" && key != "comment") {
        c.expected[std::string(key)] = std::string(value.get_string().value());
      }
    }
    if (const auto it = known.find({c.input, c.base}); it != known.end()) {
      c.known_failure = it->second;
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

const std::vector<Case>& all_cases() {
  static const std::vector<Case> cases = load_cases();
  return cases;
}

std::string component(const url::Url& u, const std::string& name) {
  if (name == "href")
    return std::string(u.href());
  if (name == "protocol")
    return std::string(u.protocol());
  if (name == "username")
    return std::string(u.username());
  if (name == "password")
    return std::string(u.password());
  if (name == "host")
    return std::string(u.host());
  if (name == "hostname")
    return std::string(u.hostname());
  if (name == "port")
    return std::string(u.port());
  if (name == "pathname")
    return std::string(u.pathname());
  if (name == "search")
    return std::string(u.search());
  if (name == "hash")
    return std::string(u.hash());
  if (name == "origin")
    return u.origin();
  return "<not compared: " + name + ">";
}

// Every difference between what the case expects and what the parser gives; empty when it passes.
// A URL that parses must also survive a second parse of its own serialization.
std::vector<std::string> mismatches(const Case& c) {
  std::vector<std::string> out;
  std::optional<url::Url> base;
  if (c.base) {
    auto parsed = url::parse(*c.base);
    if (!parsed) {
      if (!c.failure) {
        out.push_back("base failed: " + std::string(url::describe(parsed.error())));
      }
      return out;
    }
    base = std::move(*parsed);
  }
  const auto result = url::parse(c.input, base ? &*base : nullptr);
  if (c.failure) {
    if (result) {
      out.push_back("parsed as " + std::string(result->href()) + " but should fail");
    }
    return out;
  }
  if (!result) {
    out.push_back("failed: " + std::string(url::describe(result.error())));
    return out;
  }
  for (const auto& [name, want] : c.expected) {
    if (name == "searchParams") {
      continue;  // the query string's parsed form belongs to URLSearchParams, not to parsing
    }
    const std::string got = component(*result, name);
    if (got != want) {
      out.push_back(name + ": got \"" + got + "\", want \"" + want + "\"");
    }
  }
  // What the parser writes it must read back unchanged.
  const auto again = url::parse(result->href());
  if (!again || again->href() != result->href() || again->host_kind() != result->host_kind()) {
    out.push_back("serialization does not parse back to itself: " +
                  (again ? std::string(again->href()) : std::string(url::describe(again.error()))));
  }
  return out;
}

class UrlConformance : public testing::TestWithParam<Case> {};

TEST_P(UrlConformance, MatchesExpectedComponents) {
  const Case& c = GetParam();
  const auto problems = mismatches(c);
  std::string detail;
  for (const auto& p : problems) {
    detail += "\n  " + p;
  }
  const std::string where =
      "input \"" + c.input + "\" base " + (c.base ? "\"" + *c.base + "\"" : "null");
  if (c.known_failure) {
    EXPECT_FALSE(problems.empty()) << where << " is listed as a known failure (" << *c.known_failure
                                   << ") but now passes: take it off the list";
  } else {
    EXPECT_TRUE(problems.empty()) << where << detail;
  }
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  return "case_" + std::to_string(info.param.index);
}

INSTANTIATE_TEST_SUITE_P(Wpt, UrlConformance, testing::ValuesIn(all_cases()), case_name);

TEST(UrlConformanceData, LoadsEveryCaseAndEveryListedFailure) {
  const auto& cases = all_cases();
  ASSERT_GT(cases.size(), 800U) << "data file missing or unreadable";
  const auto known = load_known_failures();
  std::size_t matched = 0;
  for (const auto& c : cases) {
    matched += c.known_failure ? 1U : 0U;
  }
  EXPECT_EQ(matched, known.size()) << "a known failure names no case of the data file";
}

bool is_required_scheme(std::string_view s) {
  for (std::string_view scheme : {"http:", "https:", "ws:", "wss:", "ftp:", "file:"}) {
    if (s.size() >= scheme.size()) {
      bool same = true;
      for (std::size_t i = 0; i < scheme.size(); ++i) {
        same = same && (s[i] | 0x20) == static_cast<unsigned char>(scheme[i]);
      }
      if (same) {
        return true;
      }
    }
  }
  return false;
}

// Every case whose input or base is an http(s), ws(s), ftp or file URL must pass, and at least 95%
// of all cases.
TEST(UrlConformanceData, KnownFailuresStayWithinBounds) {
  const auto& cases = all_cases();
  std::size_t failing = 0;
  for (const auto& c : cases) {
    if (!c.known_failure) {
      continue;
    }
    ++failing;
    std::string_view input = c.input;
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
      input.remove_prefix(1);
    }
    EXPECT_FALSE(is_required_scheme(input) || (c.base && is_required_scheme(*c.base)))
        << "case " << c.index << " (" << c.input << ") must pass";
  }
  EXPECT_LE(failing * 20, cases.size()) << failing << " known failures of " << cases.size();
}

}  // namespace
