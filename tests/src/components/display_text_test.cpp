// The texts the deck and the cards print.

#include "components/display_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace velmora {
namespace {

TEST(FrequencyText, RoundsToWholeHertzWithTiesToEven) {
  const struct {
    float hz;
    const char* text;
  } cases[] = {
      {0.5F, "0 Hz"},   {1.5F, "2 Hz"},  {2.5F, "2 Hz"},   {3.5F, "4 Hz"},
      {10.0F, "10 Hz"}, {9.49F, "9 Hz"}, {9.51F, "10 Hz"}, {230.0F, "230 Hz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frequency_text(c.hz), c.text) << c.hz;
  }
}

TEST(TwoDigits, PadsToTwoDigitsAndNeverCuts) {
  const struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {{0, "00"}, {3, "03"}, {10, "10"}, {123, "123"}};
  for (const auto& c : cases) {
    EXPECT_EQ(two_digits(c.n), c.text) << c.n;
  }
}

TEST(ClockText, MinutesRunPastAnHour) {
  const struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {{0, "00:00"},   {1, "00:01"},    {59, "00:59"},   {60, "01:00"},   {61, "01:01"},
               {125, "02:05"}, {1500, "25:00"}, {3725, "62:05"}, {5400, "90:00"}, {6000, "100:00"}};
  for (const auto& c : cases) {
    EXPECT_EQ(clock_text(c.seconds), c.text) << c.seconds;
  }
}

TEST(CaseMapping, UsesTheFullUnicodeMappings) {
  EXPECT_EQ(lower_case("LOFI"), "lofi");
  EXPECT_EQ(lower_case("LoFi"), "lofi");
  // Capital I with dot above lower-cases to i and a combining dot in the root locale.
  EXPECT_EQ(lower_case("LOF\u0130"), "lofi\u0307");
  EXPECT_EQ(lower_case("\u00c4MBIENT"), "\u00e4mbient");
  // Sharp s has no single capital: it becomes two letters.
  EXPECT_EQ(upper_case("stra\u00dfe.de"), "STRASSE.DE");
  EXPECT_EQ(upper_case("localhost"), "LOCALHOST");
  EXPECT_EQ(lower_case(""), "");
}

TEST(AccessibleText, KeepsEveryCharacterButControlsWhole) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string accessible;
  } cases[] = {
      // A NUL would end the name where the accessibility layers hand it on as a C string.
      {"Ab\0cd"s, "Ab\u2400cd"},
      {"\x01\x1b\x1f\x7f"s, "\u2401\u241b\u241f\u2421"},
      {"a\tb\nc\rd\x0b\x0c"s, "a b c d  "},
      // C1 controls (two bytes in UTF-8), and the letters just around them that stay.
      {"x\u0085y\u009fz\u00a0\u00bf"s, "x\ufffdy\ufffdz\u00a0\u00bf"},
      // Markup, bidirectional overrides, emoji and separators are text like any other.
      {"<b>x</b> &amp; \u202egnp.exe\u202c \U0001F3A7 \u2028"s,
       "<b>x</b> &amp; \u202egnp.exe\u202c \U0001F3A7 \u2028"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accessible_text(c.text), c.accessible) << c.text;
  }
}

}  // namespace
}  // namespace velmora
