/*
 * Feeds JSON texts to read_songs_response and SongsReader, compares the records or the ReadError
 * that come back, and checks what lofi_chill_tracks picks from a catalog. Readable and refused
 * documents have separate parameter tables, each run by one test body, and broken_songs generates
 * further refusals for the second. The texts are built from SONG, KEYS and VALUES by doc and join,
 * so expected records such as SONG_TRACK must change along with them. The closing test joins both
 * halves by filtering a catalog it has just read.
 */
#include "tracks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

namespace velmora {
namespace {

// A song in object form with every key; the tests vary one thing at a time.
constexpr std::string_view SONG =
    R"({"id":7,"title":"Rain","artist":"Mo","category":"lofi","duration":95,"file_url":"/a.mp3"})";
const Track SONG_TRACK{7, "Rain", "Mo", "lofi", 95, "/a.mp3"};

// Adds the envelope and nothing else: commas between songs come from the caller, and the text is
// not checked. That lets the refusal tests build broken JSON with it, such as a trailing comma.
std::string doc(std::string_view songs) {
  return R"({"data":[)" + std::string{songs} + "]}";
}

// A song in object form from its key/value pairs, and in array form from its values.
const std::array<std::string, 6> KEYS{"id", "title", "artist", "category", "duration", "file_url"};
// Runs parallel to KEYS, so both must keep the same order. Text values bring their own JSON
// quotes, because they are pasted into the document as they stand.
const std::array<std::string, 6> VALUES{"7",         R"("Rain")", R"("Mo")",
                                        R"("lofi")", "95",        R"("/a.mp3")"};

std::string join(const std::vector<std::string>& parts, char open, char close) {
  std::string out(1, open);
  for (const auto& part : parts) {
    out += part + ",";
  }
  // The loop leaves a comma after the last part, "[7,8," for two parts, which is dropped before
  // closing to give "[7,8]". With no parts there is just the opening bracket, which must stay.
  if (out.size() > 1) {
    out.pop_back();
  }
  return out + close;
}

// ---- documents that read -----------------------------------------------------------------

struct Readable {
  // Becomes the last part of the test's name, so it has to be unique within its table and made of
  // letters, digits or underscores.
  const char* name;
  std::string json;
  std::vector<Track> expected;
};

// GoogleTest finds this by argument lookup and prints the document when a case fails, in place of
// the struct's raw bytes.
void PrintTo(const Readable& test, std::ostream* out) {
  *out << test.json;
}

class ReadsDocument : public testing::TestWithParam<Readable> {};

TEST_P(ReadsDocument, IntoTheRecords) {
  const auto result = read_songs_response(GetParam().json);
  // Has to stop the test on an error, since the next line dereferences the result.
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_EQ(result->data, GetParam().expected);
}

const Track ZERO_TRACK{0, "Rain", "Mo", "lofi", 0, "/a.mp3"};
// The id is 2^64 - 1 and the duration 2^63, one more than a signed 64-bit integer holds. A reader
// that went through a signed type or a double would not return both exactly.
const Track MAX_TRACK{18446744073709551615ULL, "Rain",  "Mo", "lofi",
                      9223372036854775808ULL,  "/a.mp3"};

// A song or the envelope may be an object, with keys in any order and unknown ones skipped, or an
// array with its values in a fixed order. The negative zero cases mark the limit of that rule:
// "-0" is refused as an id or duration, but must pass inside a text or under an unknown key.
INSTANTIATE_TEST_SUITE_P(
    Catalog, ReadsDocument,
    testing::Values(
        Readable{"ObjectForm", doc(SONG), {SONG_TRACK}},
        Readable{"EmptyList", R"({"data":[]})", {}},
        Readable{"KeysInAnyOrder",
                 doc(R"({"file_url":"/a.mp3","duration":95,"category":"lofi","artist":"Mo",)"
                     R"("title":"Rain","id":7})"),
                 {SONG_TRACK}},
        Readable{"UnknownKeysSkippedWhateverTheirValue",
                 R"({"next":null,"data":[{"x":{"id":"no","y":[1,{}]},"id":7,"title":"Rain",)"
                 R"("x":-1.5e3,"artist":"Mo","category":"lofi","Id":null,"duration":95,)"
                 R"("file_url":"/a.mp3","z":true}],"next":"again"})",
                 {SONG_TRACK}},
        Readable{"TrackArrayForm", doc(R"([7,"Rain","Mo","lofi",95,"/a.mp3"])"), {SONG_TRACK}},
        Readable{"EnvelopeArrayForm", "[[" + std::string{SONG} + "]]", {SONG_TRACK}},
        Readable{"MixedFormsKeepOrder",
                 doc(std::string{SONG} + R"(,[8,"B","C","LOFI",1,"/b"])"),
                 {SONG_TRACK, Track{8, "B", "C", "LOFI", 1, "/b"}}},
        Readable{"IntegerLimits",
                 doc(R"({"id":18446744073709551615,"title":"Rain","artist":"Mo",)"
                     R"("category":"lofi","duration":9223372036854775808,"file_url":"/a.mp3"})"),
                 {MAX_TRACK}},
        Readable{"Zeros", doc(R"([0,"Rain","Mo","lofi",0,"/a.mp3"])"), {ZERO_TRACK}},
        // "-0" in the text or in an unknown key is not a negative integer field.
        Readable{"NegativeZeroOutsideTheIntegerFields",
                 doc(R"({"id":0,"title":"Rain","artist":"Mo","category":"lofi","duration":0,)"
                     R"("file_url":"/a.mp3","rating":-0})"),
                 {ZERO_TRACK}},
        Readable{"NegativeZeroInsideAText",
                 doc(R"([0,"Rain","Mo","lofi",0,"/a.mp3"],[1,"-0","-0","x",2,"-0"])"),
                 {ZERO_TRACK, Track{1, "-0", "-0", "x", 2, "-0"}}},
        // A quote escaped inside a text does not end it: the "-0" after it is still text.
        Readable{"NegativeZeroAfterAnEscapedQuote",
                 doc(R"([0,"a\",-0,\"b","Mo","lofi",0,"/a.mp3"])"),
                 {Track{0, "a\",-0,\"b", "Mo", "lofi", 0, "/a.mp3"}}},
        Readable{"NegativeZeroOrFractionInAnUnknownKey",
                 doc(R"({"id":0,"title":"Rain","artist":"Mo","category":"lofi","duration":0,)"
                     R"("file_url":"/a.mp3","a":[-0 ,-0],"b":-0.0})"),
                 {ZERO_TRACK}},
        Readable{"EscapesDecoded",
                 doc(R"([1,"a\"b\\c\u00e9\ud83c\udfb5","","lo\u0066i",2,"/x y"])"),
                 {Track{1, "a\"b\\c\u00e9\U0001F3B5", "", "lofi", 2, "/x y"}}},
        Readable{"EscapedKeyIsTheSameKey",
                 doc(R"({"\u0069d":7,"title":"Rain","artist":"Mo","category":"lofi",)"
                     R"("duration":95,"file_url":"/a.mp3"})"),
                 {SONG_TRACK}},
        Readable{"WhitespaceAroundTheRoot", " \t\r\n" + doc(SONG) + " \n\t\r ", {SONG_TRACK}}),
    [](const auto& test) { return std::string{test.param.name}; });

// ---- documents that do not ------------------------------------------------------------------

struct Unreadable {
  std::string name;
  std::string json;
  ReadError expected;
};

void PrintTo(const Unreadable& test, std::ostream* out) {
  *out << test.json;
}

class RejectsDocument : public testing::TestWithParam<Unreadable> {};

// The exact error is compared, not just the failure, so a document refused for another reason than
// the one listed fails here.
TEST_P(RejectsDocument, ForTheRuleItBreaks) {
  const auto result = read_songs_response(GetParam().json);
  ASSERT_FALSE(result.has_value()) << "read " << result->data.size() << " songs";
  EXPECT_EQ(result.error(), GetParam().expected)
      << "got: " << describe(result.error()) << "; expected: " << describe(GetParam().expected);
}

// In array form on purpose: combined with SONG it gives a list that mixes both forms.
const std::string SECOND_SONG = R"([8,"B","C","lofi",1,"/b"])";

// Broken syntax wins over a wrong shape, even under a key that would be skipped. The cut at 40
// characters ends right after the key "artist". A song in a bare list is taken as an envelope
// array with one value, so it fails as not_a_list. "-05" is not JSON at all, while "-0.0" is valid
// JSON but no unsigned integer.
INSTANTIATE_TEST_SUITE_P(
    Document, RejectsDocument,
    testing::Values(
        Unreadable{"Empty", "", ReadError::invalid_json},
        Unreadable{"OnlyWhitespace", "  \n", ReadError::invalid_json},
        Unreadable{"NotJson", "data: []", ReadError::invalid_json},
        Unreadable{"Truncated", doc(SONG).substr(0, 40), ReadError::invalid_json},
        Unreadable{"TrailingText", doc(SONG) + " x", ReadError::invalid_json},
        Unreadable{"SecondRoot", doc(SONG) + doc(SONG), ReadError::invalid_json},
        Unreadable{"TrailingComma", doc(std::string{SONG} + ","), ReadError::invalid_json},
        Unreadable{"BadJsonInsideAnUnknownKey", R"({"x":[1,],"data":[]})", ReadError::invalid_json},
        Unreadable{"RootIsAList", "[" + std::string{SONG} + "]", ReadError::not_a_list},
        Unreadable{"RootIsAString", R"("data")", ReadError::not_a_record},
        Unreadable{"RootIsNull", "null", ReadError::not_a_record},
        Unreadable{"NoDataKey", R"({"songs":[]})", ReadError::missing_key},
        Unreadable{"DataKeyInOtherCase", R"({"Data":[]})", ReadError::missing_key},
        Unreadable{"DataTwice", R"({"data":[],"data":[]})", ReadError::duplicate_key},
        Unreadable{"DataNull", R"({"data":null})", ReadError::not_a_list},
        Unreadable{"DataObject", R"({"data":{"0":{}}})", ReadError::not_a_list},
        Unreadable{"EnvelopeArrayEmpty", "[]", ReadError::wrong_value_count},
        Unreadable{"EnvelopeArrayTwoValues", "[[],[]]", ReadError::wrong_value_count},
        Unreadable{"SongIsNull", doc("null"), ReadError::not_a_record},
        Unreadable{"SongIsANumber", doc("7"), ReadError::not_a_record},
        Unreadable{"TrackArrayFiveValues", doc(R"([7,"Rain","Mo","lofi",95])"),
                   ReadError::wrong_value_count},
        Unreadable{"TrackArraySevenValues", doc(R"([7,"Rain","Mo","lofi",95,"/a","/b"])"),
                   ReadError::wrong_value_count},
        Unreadable{"TrackArrayOutOfOrder", doc(R"(["Rain",7,"Mo","lofi",95,"/a.mp3"])"),
                   ReadError::not_an_unsigned_integer},
        // One bad song anywhere discards the songs read before it.
        Unreadable{"LastSongBad", doc(std::string{SONG} + "," + SECOND_SONG + ",{}"),
                   ReadError::missing_key},
        Unreadable{"NegativeZeroAfterGoodSongs",
                   doc(std::string{SONG} + "," + R"([-0,"B","C","lofi",1,"/b"])"),
                   ReadError::not_an_unsigned_integer},
        Unreadable{"NegativeZeroBeforeWhitespace", doc("[0,\"a\",\"b\",\"c\",-0\n,\"/d\"]"),
                   ReadError::not_an_unsigned_integer},
        Unreadable{"NegativeZeroWithAFraction", doc(R"([-0.0,"a","b","c",1,"/d"])"),
                   ReadError::not_an_unsigned_integer},
        Unreadable{"NegativeZeroWithADigitAfterIt", doc(R"([-05,"a","b","c",1,"/d"])"),
                   ReadError::invalid_json},
        Unreadable{"NegativeZeroAtTheEnd", R"({"data":[]}-0)", ReadError::invalid_json},
        Unreadable{"NegativeZeroBehindAnEscapedKey",
                   doc(R"({"\u0069d":-0,"title":"Rain","artist":"Mo","category":"lofi",)"
                       R"("duration":95,"file_url":"/a.mp3"})"),
                   ReadError::not_an_unsigned_integer}),
    [](const auto& test) { return test.param.name; });

// Every rule broken on every key of a song, in both forms where the form has the rule.
std::vector<Unreadable> broken_songs() {
  // Each of the two integer keys yields 4 faults of the key and 13 wrong values in two forms, 30
  // cases; each of the four text keys yields 4 + 6 * 2 = 16. With the one added at the end that
  // makes 125.
  std::vector<Unreadable> cases;
  // Builds the object form only. Missing, repeated and misspelled keys exist in no other form, so
  // the array cases are pushed separately below.
  const auto add = [&](const std::string& name, const std::vector<std::string>& pairs,
                       ReadError error) {
    cases.push_back({name, doc(join(pairs, '{', '}')), error});
  };
  for (std::size_t k = 0; k < KEYS.size(); ++k) {
    // Gives all six pairs of a good song with pair k replaced. For k = 0, the key "Id" and the
    // value 7, the first pair is "Id":7 and the other five are untouched, so one fault at a time
    // is tested.
    const auto pairs_with = [&](const std::string& key, const std::string& value) {
      std::vector<std::string> pairs;
      for (std::size_t i = 0; i < KEYS.size(); ++i) {
        pairs.push_back(i == k ? "\"" + key + "\":" + value : "\"" + KEYS[i] + "\":" + VALUES[i]);
      }
      return pairs;
    };
    const std::string& key = KEYS[k];
    std::vector<std::string> missing = pairs_with(key, VALUES[k]);
    // Erasing by position works because pairs_with keeps the order of KEYS.
    missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(k));
    add(key + "_Missing", missing, ReadError::missing_key);
    std::vector<std::string> twice = pairs_with(key, VALUES[k]);
    // The repeat goes to the end, after all six keys have been seen, so a reader that stops
    // looking once the song is complete would miss it. Passing push_back an element of the same
    // vector is allowed, even when it reallocates.
    twice.push_back(twice[k]);
    add(key + "_Twice", twice, ReadError::duplicate_key);
    std::string upper = key;
    // Plain ASCII arithmetic, which needs a key that starts with a lower-case letter: "id" becomes
    // "Id".
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    // A key in another case or with a space behind it counts as unknown and is skipped, so the
    // error is the missing key.
    add(key + "_OtherCase", pairs_with(upper, VALUES[k]), ReadError::missing_key);
    add(key + "_TrailingSpace", pairs_with(key + " ", VALUES[k]), ReadError::missing_key);

    const bool integer = key == "id" || key == "duration";
    // "1.0" and "1e2" are whole numbers by value but are refused for how they are written. "[7]"
    // and ["Rain"] show that a value wrapped in an array is not unwrapped.
    const std::vector<std::string> wrong =
        integer ? std::vector<std::string>{"-1",     "-0",   "1.0",  "0.5",
                                           "1e2",    "1E2",  "-0.0", "-9223372036854775808",
                                           R"("7")", "null", "true", "[7]",
                                           "{}"}
                : std::vector<std::string>{"null", "7", "true", "[]", R"(["Rain"])", "{}"};
    const ReadError error = integer ? ReadError::not_an_unsigned_integer : ReadError::not_a_string;
    for (std::size_t w = 0; w < wrong.size(); ++w) {
      // The value's position stands in for its text, which holds characters a test name may not
      // have: "id_Value1" is the id given as -0.
      const std::string name = key + "_Value" + std::to_string(w);
      add(name, pairs_with(key, wrong[w]), error);
      // Starts from the good values again for each case, so the previous wrong value does not stay
      // in the array.
      std::vector<std::string> values(VALUES.begin(), VALUES.end());
      values[k] = wrong[w];
      cases.push_back({name + "_ArrayForm", doc(join(values, '[', ']')), error});
    }
  }
  // Above 2^64 - 1 the JSON layer itself refuses the number.
  cases.push_back({"IdAbove64Bits", doc(R"([18446744073709551616,"a","b","c",1,"/d"])"),
                   ReadError::invalid_json});
  return cases;
}

// A second set of parameters for the same test body. Its own prefix keeps these names apart from
// the hand-written ones.
INSTANTIATE_TEST_SUITE_P(Song, RejectsDocument, testing::ValuesIn(broken_songs()),
                         [](const auto& test) { return test.param.name; });

// A reused reader keeps its buffers: nothing of an earlier, longer text may leak into a later read.
TEST(SongsReader, EachReadSeesOnlyItsOwnText) {
  SongsReader reader;
  const std::string two = doc(std::string{SONG} + "," + SECOND_SONG);
  ASSERT_TRUE(reader.read(two).has_value());
  // The cut falls exactly where the second song began in the longer text. If the old bytes still
  // showed behind it, the document would be complete again and would read.
  const std::string cut = two.substr(0, two.find(SECOND_SONG));  // ends in "...},"
  const auto truncated = reader.read(cut);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error(), ReadError::invalid_json);
  // The duration's "-0" sits at another place than anything in the earlier texts, so its detection
  // must work from the new text and not from positions kept from before.
  EXPECT_EQ(reader.read(R"([[[0,"a","b","c",-0,"/d"]]])").error(),
            ReadError::not_an_unsigned_integer);
  // A good read has to work after two failed ones and return one song, with no trace of the two
  // read first.
  const auto one = reader.read(doc(SONG));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->data, std::vector<Track>{SONG_TRACK});
}

TEST(SongsReader, EmptyTextWithoutStorageIsUnreadable) {
  // A default string_view holds no pointer at all: an empty HTTP body arrives like that.
  EXPECT_EQ(read_songs_response(std::string_view{}).error(), ReadError::invalid_json);
  // Also has length 0 but does carry a pointer, and must give the same answer.
  EXPECT_EQ(read_songs_response("").error(), ReadError::invalid_json);
}

// ---- equality ------------------------------------------------------------------------------

TEST(Track, EqualityCoversEveryFieldAndSameSongOnlyTheId) {
  // The entries follow the order of the fields in Track, with the id first. The check on same_song
  // below relies on that through i != 0.
  const std::array<void (*)(Track&), 6> changes{
      [](Track& t) { t.id = 8; },         [](Track& t) { t.title = "rain"; },
      [](Track& t) { t.artist = "Mo "; }, [](Track& t) { t.category = "LOFI"; },
      [](Track& t) { t.duration = 96; },  [](Track& t) { t.file_url = "/b.mp3"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy each round, so exactly one field differs from SONG_TRACK.
    Track other = SONG_TRACK;
    changes[i](other);
    EXPECT_NE(other, SONG_TRACK) << "field " << i;
    EXPECT_EQ(same_song(other, SONG_TRACK), i != 0) << "field " << i;
  }
  EXPECT_EQ(Track{SONG_TRACK}, SONG_TRACK);
}

// ---- the lo-fi selection ---------------------------------------------------------------------

struct Selection {
  const char* name;
  std::vector<std::string> categories;  // song i gets id i
  std::vector<std::size_t> kept;        // indices of the songs offered, in order
};

void PrintTo(const Selection& test, std::ostream* out) {
  *out << test.name;
}

class LofiChillTracks : public testing::TestWithParam<Selection> {};

TEST_P(LofiChillTracks, OffersTheFirstEightLofiSongsUnchanged) {
  std::vector<Track> catalog;
  for (std::size_t i = 0; i < GetParam().categories.size(); ++i) {
    // Id, title and duration all come from i, so two songs with the same category still differ,
    // and a wrong pick or a wrong order fails the comparison.
    catalog.push_back(Track{i, "T" + std::to_string(i), "A", GetParam().categories[i], i, "/x"});
  }
  std::vector<Track> expected;
  for (const std::size_t i : GetParam().kept) {
    // Copied from the catalog itself, so a selection that altered a field would not match.
    expected.push_back(catalog[i]);
  }
  EXPECT_EQ(lofi_chill_tracks(catalog), expected);
}

// A category qualifies if it is exactly four bytes that spell "lofi" in either ASCII case. In the
// cap case 12 of the 15 songs qualify; the eighth is index 10, so indices 11 to 14 are left out
// although they match.
INSTANTIATE_TEST_SUITE_P(
    Catalog, LofiChillTracks,
    testing::Values(
        Selection{"Empty", {}, {}}, Selection{"NoneQualifies", {"jazz", "lo-fi", "chill"}, {}},
        // The category keeps its own spelling ("LOFI" stays "LOFI"): the whole record is compared.
        Selection{"AsciiCaseFolding", {"lofi", "LOFI", "LoFi", "lofI"}, {0, 1, 2, 3}},
        Selection{"ExactlyFourBytes",
                  {"lofi ", " lofi", "lo-fi", "lofi chill", "lof", "", "lofii", "lo fi", "lofi"},
                  {8}},
        // Bytes outside ASCII are compared unchanged: no Unicode folding, no masking of the
        // high bit ("\xCC\xCF\xC6\xC9" is "LOFI" with it set), and the fullwidth form is longer.
        Selection{"OnlyAsciiLettersFold",
                  {"\xCC\xCF\xC6\xC9", "\xEC\xEF\xE6\xE9", "\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x86",
                   "lof\xC4\xB1", "lOfi"},
                  {4}},
        Selection{"CapOfEightWithOthersInterleaved",
                  {"lofi", "jazz", "lofi", "lofi", "ambient", "LOFI", "lofi", "lofi", "x", "lofi",
                   "lofi", "lofi", "lofi", "lofi", "lofi"},
                  {0, 2, 3, 5, 6, 7, 9, 10}},
        Selection{"EighthIsTheLastSong",
                  {"x", "lofi", "lofi", "lofi", "lofi", "lofi", "lofi", "lofi", "lofi"},
                  {1, 2, 3, 4, 5, 6, 7, 8}}),
    [](const auto& test) { return std::string{test.param.name}; });

// The same record twice stays twice: the selection filters by category and does not merge songs by
// id.
TEST(LofiChillTracks, KeepsDuplicateSongs) {
  const Track twin{1, "Twin", "A", "lofi", 60, "/t"};
  const std::vector<Track> catalog{twin, Track{2, "B", "A", "jazz", 1, "/b"}, twin};
  EXPECT_EQ(lofi_chill_tracks(catalog), (std::vector<Track>{twin, twin}));
}

// "Lo-Fi" has a hyphen and so five bytes, which drops song 8, while "LOFI" passes and keeps its
// spelling in the result.
TEST(LofiChillTracks, AppliesToAReadDocument) {
  const auto read = read_songs_response(
      doc(std::string{SONG} + R"(,[8,"B","C","Lo-Fi",1,"/b"],[9,"D","E","LOFI",2,"/d"])"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(lofi_chill_tracks(read->data),
            (std::vector<Track>{SONG_TRACK, Track{9, "D", "E", "LOFI", 2, "/d"}}));
}

}  // namespace
}  // namespace velmora
