// The deck on the test output: its markup, the two modes, the transport keys against the engine,
// the music readout and the level controls.

#include <assets.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "deck_harness.hpp"
#include "wav.hpp"

namespace velmora {
namespace {

using testing::DeckTest;

// A short mono 16-bit WAV of silence: enough for the engine to decode and loop.
sound::SharedBytes wav_song(std::size_t frames = 4800) {
  // At the 48000 Hz given below, the default 4800 frames last a tenth of a second.
  const std::vector<std::int16_t> silence(frames, 0);
  return std::make_shared<const std::vector<std::uint8_t>>(testing::mono_wav(silence, 48000));
}

// Only the id and the title vary. The file URL follows from the id, so `song(7, "Night Bus")`
// points at "/songs/7.wav", and the artist is the fixed "Quiet Hours" that the readout tests look
// for.
Track song(std::uint64_t id, std::string title) {
  return Track{.id = id,
               .title = std::move(title),
               .artist = "Quiet Hours",
               .category = "lofi",
               .duration = 184,
               .file_url = "/songs/" + std::to_string(id) + ".wav"};
}

// Expected markup of one slider row. The label is used twice, as visible text and as the
// accessible name, while the level appears only in the value span. The input carries no value
// attribute: its position is a DOM property, so the tests that need it ask for `property(...,
// "value")`.
std::string level_markup(const char* label, int level) {
  const std::string value = std::to_string(level);
  return std::string("<label class=\"deck-volume\"><span class=\"deck-volume__label\">") + label +
         "</span><input type=\"range\" min=\"0\" max=\"100\" aria-label=\"" + label +
         "\"><span class=\"deck-volume__value\">" + value + "</span></label>";
}

// An option as it looks before any choice: not pressed and without a disabled attribute. It fits
// the first render only, because choosing an option or starting the timer changes these
// attributes.
std::string option_markup(int minutes) {
  return "<button class=\"timer-option\" type=\"button\" aria-pressed=\"false\">" +
         std::to_string(minutes) + "</button>";
}

// Shifts the bytes A to Z by the distance between 'A' and 'a', so 'C' becomes 'c'. Digits, dots
// and the bytes of multi-byte UTF-8 characters pass through unchanged. The work is done on a copy,
// so the view passed in may point at constant text.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Pins the complete HTML of an untouched deck. The levels in it (Ambient 68, Binaural 70, Music
// 42, Master 72) are also the starting values that the gain checks in later tests count on, so a
// changed default has to be changed there as well.
TEST_F(DeckTest, FirstRenderMarkup) {
  // The logo address and the catalog domain are taken from their constants, so the text stays
  // valid when those change. The rest is literal.
  const std::string expected =
      "<section class=\"deck-panel\" aria-label=\"Cassette player\">"
      "<header class=\"deck-header\"><img class=\"deck-brand__image\" src=\"" +
      VELMORA_LOCKUP.str() +
      "\" alt=\"Velmora\"><div class=\"deck-power\" role=\"group\"><span "
      "class=\"power-led\"></span>"
      "<span>READY</span></div></header>"
      "<div class=\"cassette-bay\"><div class=\"cassette-screws\" role=\"group\"><span "
      "class=\"screw\"></span>"
      "<span>SIDE A</span><span class=\"screw\"></span></div>"
      "<div class=\"cassette-window\"><div class=\"cassette-window__shine\"></div>"
      "<div class=\"reel reel--left\"><span class=\"reel__hub\" "
      "data-motion=\"supply-hub\"></span></div>"
      "<div class=\"tape-path\"></div><div class=\"cassette-window__display\" role=\"group\">"
      "<span class=\"cassette-window__label\">NOW PLAYING</span><strong>Calm</strong>"
      "<span>Alpha - calm</span></div>"
      "<div class=\"reel reel--right\"><span class=\"reel__hub\" "
      "data-motion=\"takeup-hub\"></span></div></div>"
      "<div class=\"cassette-label\"><span class=\"cassette-label__icon\" aria-hidden=\"true\">"
      "\u25cc</span><div role=\"group\"><span>BACKGROUND PRESET</span><strong>Calm</strong>"
      "<span>Alpha - calm \u00b7 10 Hz</span></div>"
      "<span class=\"cassette-label__counter\" role=\"timer\">00:00</span></div></div>"
      "<div class=\"frequency-strip\" role=\"group\"><div><span>BINAURAL BEAT</span><strong>10 "
      "Hz</strong></div>"
      "<div><span>LEFT CHANNEL</span><strong>220 Hz</strong></div>"
      "<div><span>RIGHT CHANNEL</span><strong>230 Hz</strong></div>"
      "<div class=\"stereo-meter\"><span>L</span><span class=\"meter meter--left\" "
      "data-motion=\"meter-left\"></span><span>R</span><span class=\"meter meter--right\" "
      "data-motion=\"meter-right\"></span></div></div>"
      "<div class=\"deck-music-readout\" aria-live=\"polite\" aria-atomic=\"true\" "
      "aria-relevant=\"additions removals text\"><span class=\"deck-music-readout__led\"></span>"
      "<span>MUSIC</span><strong>NO TRACK SELECTED</strong></div>"
      "<div class=\"transport-row\" aria-label=\"Playback controls\">"
      "<button class=\"transport-key transport-key--stop\" type=\"button\" aria-label=\"Stop\">"
      "<span class=\"transport-icon transport-icon--stop\"></span><span>STOP</span></button>"
      "<button class=\"transport-key\" type=\"button\" aria-label=\"Play\">"
      "<span class=\"transport-icon transport-icon--play\"></span><span>PLAY</span></button>"
      "<div class=\"transport-status\" aria-live=\"polite\"><span class=\"status-led\"></span>"
      "<span role=\"status\">TAPE STOPPED</span></div></div>"
      "<div class=\"deck-settings\"><section class=\"deck-section deck-section--levels\">"
      "<h2>OUTPUT LEVEL</h2>" +
      level_markup("Ambient", 68) + level_markup("Binaural", 70) + level_markup("Music", 42) +
      level_markup("Master", 72) +
      "</section><section class=\"deck-section deck-section--timer\">"
      "<div class=\"timer-heading\"><h2>SLEEP TIMER</h2></div>"
      "<div class=\"timer-options\" aria-label=\"Sleep timer duration\">" +
      option_markup(25) + option_markup(45) + option_markup(60) + option_markup(90) +
      "</div><div class=\"timer-action\" aria-live=\"polite\">"
      "<span class=\"timer-message\" role=\"status\">SELECT "
      "MINUTES</span>"
      "<button class=\"timer-control\" type=\"button\" disabled=\"\">START</button></div>"
      "</section></div>"
      "<p class=\"deck-footnote\">MUSIC FROM " +
      lower_ascii(CATALOG_DOMAIN) + " - BINAURAL STEREO REQUIRES HEADPHONES</p></section>";
  // One comparison of the whole string: element order, attribute order and every label count, and
  // an extra attribute fails it as surely as a missing element.
  EXPECT_EQ(dom().html(), expected);
  // Listeners leave no trace in the HTML, so they are checked one by one.
  EXPECT_TRUE(dom().listens(stop_key(), "click"));
  EXPECT_TRUE(dom().listens(play_key(), "click"));
  for (const char* label : {"Ambient", "Binaural", "Music", "Master"}) {
    EXPECT_TRUE(dom().listens(slider(label), "input")) << label;
  }
  // Nothing is opened until playback is wanted.
  EXPECT_EQ(host->device_requests(), 0);
}

// The left channel stays at 220 Hz and the right one is that plus the beat: 220 + 10 = 230 for
// Calm, 220 + 6 = 226 for Meditation. The rows are matched to STATIONS by index, so both lists
// need the same order and a new station needs a new row.
TEST_F(DeckTest, ReadoutsFollowTheSelectedStation) {
  const struct {
    const char* name;
    const char* band;
    const char* beat;
    const char* right;
  } cases[] = {
      {"Calm", "Alpha - calm", "10 Hz", "230 Hz"},
      {"Focus", "Beta - focus", "20 Hz", "240 Hz"},
      {"Relaxation", "Alpha - calm", "9 Hz", "229 Hz"},
      {"Meditation", "Theta - meditation", "6 Hz", "226 Hz"},
  };
  for (std::size_t i = 0; i < STATIONS.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    station.set(i);
    // The station was changed through its cell, not by a session event, so the session has to
    // settle before the DOM is read.
    session.settle();
    EXPECT_EQ(child_texts(one("cassette-window__display")),
              (std::vector<std::string>{"NOW PLAYING", cases[i].name, cases[i].band}));
    // Child 0 is the decorative icon and child 2 the counter; the preset text sits in the group
    // between them.
    const ui::NodeId label_text = dom().children(one("cassette-label")).at(1);
    EXPECT_EQ(child_texts(label_text),
              (std::vector<std::string>{"BACKGROUND PRESET", cases[i].name,
                                        std::string(cases[i].band) + " \u00b7 " + cases[i].beat}));
    // Each entry is the joined text of one child, which is why label and value run together
    // without a space. The stereo meter gives "LR" because its two meter spans are empty.
    EXPECT_EQ(child_texts(one("frequency-strip")),
              (std::vector<std::string>{std::string("BINAURAL BEAT") + cases[i].beat,
                                        "LEFT CHANNEL220 Hz",
                                        std::string("RIGHT CHANNEL") + cases[i].right, "LR"}));
  }
}

// The background needs no song: the binaural and ambient layers start and the music layer stays
// absent. The second half checks that each part of the deck that shows the mode has switched
// together with the engine.
TEST_F(DeckTest, PlayWithoutASongPlaysTheBackgroundAndShowsThePlayingMode) {
  session.click(play_key());

  EXPECT_TRUE(deck.is_playing.get());
  EXPECT_EQ(error_line(), std::nullopt);
  engine([](const AudioEngine& e) {
    // A failed ASSERT leaves only this lambda, not the test. That is enough to keep the layer
    // accesses below from running on a missing layer.
    ASSERT_TRUE(e.output_open());
    ASSERT_TRUE(e.binaural_layer());
    ASSERT_TRUE(e.ambient_layer());
    EXPECT_FALSE(e.music_layer());
    EXPECT_FALSE(e.binaural_layer()->is_paused());
    EXPECT_FALSE(e.ambient_layer()->is_paused());
    EXPECT_EQ(e.loaded_station(), STATIONS[0]);
    // Levels reach the engine in the order master, ambient, binaural, music.
    EXPECT_FLOAT_EQ(e.binaural_layer()->volume(), layer_gain(72, 70));
    // The first argument of `layer_gain` is the master level and the second the layer's own, here
    // the untouched defaults 72 and 68.
    EXPECT_FLOAT_EQ(e.ambient_layer()->volume(), layer_gain(72, 68));
  });

  // The empty first entry is the power LED, a span without text.
  EXPECT_EQ(child_texts(one("deck-power")), (std::vector<std::string>{"", "PLAY"}));
  EXPECT_EQ(attr_of("power-led", "class"), "power-led power-led--on");
  for (const ui::NodeId hub : dom().by_class("reel__hub")) {
    EXPECT_EQ(dom().attr(hub, "class"), "reel__hub reel__hub--spinning");
  }
  // The loop above would also pass with no hubs at all, so their number is checked too.
  EXPECT_EQ(dom().by_class("reel__hub").size(), 2u);
  EXPECT_EQ(dom().attr(play_key(), "aria-label"), "Pause");
  EXPECT_EQ(dom().text(play_key()), "PAUSE");
  EXPECT_EQ(dom().attr(dom().children(play_key()).at(0), "class"),
            "transport-icon transport-icon--pause");
  EXPECT_EQ(attr_of("status-led", "class"), "status-led status-led--on");
  EXPECT_EQ(dom().text(one("transport-status")), "TAPE RUNNING");
  // `attr` gives an empty optional for a missing attribute, so these two lines say that both keys
  // stay usable while the tape runs.
  EXPECT_FALSE(dom().attr(play_key(), "disabled"));
  EXPECT_FALSE(dom().attr(stop_key(), "disabled"));
}

// Play and pause share one key, so every click on `play_key()` here flips the mode. Pausing must
// neither drop the layers nor touch the error line; only the next successful play clears the
// message.
TEST_F(DeckTest, PauseHoldsTheLayersAndKeepsTheErrorLine) {
  session.click(play_key());
  // The ids are kept so that the layers after the resume can be compared with these. Layers that
  // were thrown away and built again would otherwise look just like resumed ones, since both are
  // present and not paused.
  const auto queues = engine([](const AudioEngine& e) {
    return std::pair(e.binaural_layer()->id(), e.ambient_layer()->id());
  });
  // The message is written straight into the cell. No engine call has failed, so whatever happens
  // to the line afterwards is the work of the keys.
  deck.playback_error.set("Could not load 'Night Bus': error sending request");
  session.settle();

  session.click(play_key());  // PAUSE
  EXPECT_FALSE(deck.is_playing.get());
  EXPECT_EQ(error_line(), "Could not load 'Night Bus': error sending request");
  EXPECT_EQ(dom().text(play_key()), "PLAY");
  EXPECT_EQ(dom().text(one("transport-status")), "TAPE STOPPED");
  engine([](const AudioEngine& e) {
    EXPECT_TRUE(e.binaural_layer()->is_paused());
    EXPECT_TRUE(e.ambient_layer()->is_paused());
  });

  // PLAY after PAUSE resumes the same layers and clears the line.
  session.click(play_key());
  EXPECT_TRUE(deck.is_playing.get());
  EXPECT_EQ(error_line(), std::nullopt);
  engine([&](const AudioEngine& e) {
    EXPECT_EQ(std::pair(e.binaural_layer()->id(), e.ambient_layer()->id()), queues);
    EXPECT_FALSE(e.binaural_layer()->is_paused());
  });
}

// Unlike pause, stop removes both layers and forgets the station, yet it leaves the output open.
// The second part presses STOP with nothing playing, where clearing the message is the only
// visible effect.
TEST_F(DeckTest, StopDiscardsTheLayersAndClearsTheErrorEvenWhenStopped) {
  session.click(play_key());
  session.click(stop_key());
  EXPECT_FALSE(deck.is_playing.get());
  EXPECT_EQ(dom().text(one("deck-power")), "READY");
  engine([](const AudioEngine& e) {
    EXPECT_TRUE(e.output_open());
    EXPECT_FALSE(e.binaural_layer());
    EXPECT_FALSE(e.ambient_layer());
    EXPECT_FALSE(e.loaded_station());
  });

  deck.playback_error.set("Could not decode 'Night Bus': Format not recognised.");
  session.settle();
  // Makes sure the line was really shown; without this, the check after the click would pass even
  // if the message had never been rendered.
  ASSERT_TRUE(error_line());
  session.click(stop_key());
  EXPECT_EQ(error_line(), std::nullopt);
}

// A chosen song whose bytes have not arrived blocks playback altogether: the background does not
// start without it. The readout shows the loading text for as long as `track_audio` holds nothing
// for the current song's id.
TEST_F(DeckTest, ASongWithoutItsAudioIsShownLoadingAndRefusedByTheEngine) {
  deck.current_track.set(song(7, "Night Bus"));
  session.settle();
  const ui::NodeId readout = one("deck-music-readout");
  // The empty first entry is the LED. The loading text is a child of its own at the end, and it is
  // the element found by "track-loading".
  EXPECT_EQ(child_texts(readout),
            (std::vector<std::string>{"", "MUSIC", "Night Bus", "\u2014 Quiet Hours",
                                      "LOADING AUDIO\u2026"}));
  EXPECT_EQ(dom().tag(dom().children(readout).at(2)), "strong");
  EXPECT_EQ(dom().tag(one("track-loading")), "span");

  session.click(play_key());
  EXPECT_EQ(error_line(), "Wait for the selected song to finish loading.");
  EXPECT_FALSE(deck.is_playing.get());
  EXPECT_EQ(dom().text(play_key()), "PLAY");
  EXPECT_EQ(dom().attr(play_key(), "aria-label"), "Play");
  // The refusal comes before any output is opened, so a press that cannot succeed does not claim a
  // device.
  EXPECT_FALSE(engine([](const AudioEngine& e) { return e.output_open(); }));

  // Audio of another song is not this song's audio.
  deck.track_audio.set(LoadedAudio{8, wav_song()});
  session.settle();
  // The audio carries id 8 and the song has id 7. Bytes being present is not enough: the ids must
  // match before the loading line ends and PLAY is accepted.
  EXPECT_TRUE(present("track-loading"));
  session.click(play_key());
  EXPECT_EQ(error_line(), "Wait for the selected song to finish loading.");
  EXPECT_FALSE(deck.is_playing.get());

  // STOP clears the refusal although nothing was playing.
  session.click(stop_key());
  EXPECT_EQ(error_line(), std::nullopt);
}

// The counterpart of the test above: with id 7 on both the song and its audio, the loading line
// goes away and the same key now starts a music layer.
TEST_F(DeckTest, AudioOfTheCurrentSongEndsTheLoadingLineAndPlaysAsTheMusicLayer) {
  const Track night_bus = song(7, "Night Bus");
  deck.current_track.set(night_bus);
  deck.track_audio.set(LoadedAudio{7, wav_song()});
  session.settle();
  EXPECT_FALSE(present("track-loading"));
  EXPECT_EQ(child_texts(one("deck-music-readout")),
            (std::vector<std::string>{"", "MUSIC", "Night Bus", "\u2014 Quiet Hours"}));

  session.click(play_key());
  EXPECT_EQ(error_line(), std::nullopt);
  EXPECT_TRUE(deck.is_playing.get());
  engine([&](const AudioEngine& e) {
    ASSERT_TRUE(e.music_layer());
    EXPECT_FALSE(e.music_layer()->is_paused());
    // Compares the complete track, not just its id, so the engine has to hold the same title,
    // artist and URL as the deck.
    EXPECT_EQ(e.loaded_track(), night_bus);
    // 42 is the starting music level, scaled by the master's 72.
    EXPECT_FLOAT_EQ(e.music_layer()->volume(), layer_gain(72, 42));
  });
}

// The device is taken away and given back between two presses of the same key. The first must
// leave the deck in its stopped look with the engine's own message, and the second must ask for a
// device again instead of remembering the failure.
TEST_F(DeckTest, AFailedPlayShowsTheEngineMessageUntilStop) {
  host->settings().has_device = false;
  session.click(play_key());
  EXPECT_EQ(error_line(), "No audio output device was found.");
  EXPECT_FALSE(deck.is_playing.get());
  EXPECT_EQ(dom().text(play_key()), "PLAY");
  EXPECT_EQ(dom().text(one("deck-power")), "READY");

  // The same key tries again; a success clears the line.
  host->settings().has_device = true;
  session.click(play_key());
  EXPECT_EQ(error_line(), std::nullopt);
  EXPECT_TRUE(deck.is_playing.get());
}

// Checks the chain from slider to cell, printed value and engine gain after every single input
// event, so a step that is skipped or applied late fails at its own level.
TEST_F(DeckTest, DraggingTheMusicSliderAppliesEveryStep) {
  deck.current_track.set(song(7, "Night Bus"));
  deck.track_audio.set(LoadedAudio{7, wav_song()});
  session.settle();
  session.click(play_key());

  // Starts one above the default of 42, so each of the eight inputs is a real change.
  for (int level = 43; level <= 50; ++level) {
    session.input(slider("Music"), std::to_string(level));
    const auto music = static_cast<Level>(level);
    EXPECT_EQ(deck.music_level.get(), music);
    // The input's parent is the label element, whose children are the name (0), the input (1) and
    // the printed value (2).
    EXPECT_EQ(dom().text(dom().children(dom().parent(slider("Music")).value()).at(2)),
              std::to_string(level));
    EXPECT_FLOAT_EQ(engine([](const AudioEngine& e) { return e.music_layer()->volume(); }),
                    layer_gain(72, music))
        << level;
  }
  // Moving the music slider must leave the other two layers at their default gains.
  engine([](const AudioEngine& e) {
    EXPECT_FLOAT_EQ(e.binaural_layer()->volume(), layer_gain(72, 70));
    EXPECT_FLOAT_EQ(e.ambient_layer()->volume(), layer_gain(72, 68));
  });
  // Read as a property, since the position is not written to the markup as an attribute.
  EXPECT_EQ(dom().property(slider("Music"), "value"), "50");
}

// The four values differ from each other, so two sliders wired to each other's cells would show
// up. The master moves last: the three layers already have their levels by then, and each must be
// scaled again, from 72 to 50, without a further move of its own slider.
TEST_F(DeckTest, EachSliderStoresItsOwnLevelAndTheMasterScalesAllLayers) {
  deck.current_track.set(song(7, "Night Bus"));
  deck.track_audio.set(LoadedAudio{7, wav_song()});
  session.settle();
  session.click(play_key());

  session.input(slider("Ambient"), "10");
  session.input(slider("Binaural"), "20");
  session.input(slider("Music"), "30");
  session.input(slider("Master"), "50");
  EXPECT_EQ(deck.ambient_level.get(), 10);
  EXPECT_EQ(deck.binaural_level.get(), 20);
  EXPECT_EQ(deck.music_level.get(), 30);
  EXPECT_EQ(deck.master_level.get(), 50);
  engine([](const AudioEngine& e) {
    EXPECT_FLOAT_EQ(e.ambient_layer()->volume(), layer_gain(50, 10));
    EXPECT_FLOAT_EQ(e.binaural_layer()->volume(), layer_gain(50, 20));
    EXPECT_FLOAT_EQ(e.music_layer()->volume(), layer_gain(50, 30));
  });

  // With the master at 0 the music is silent whatever its own level, here still 30.
  session.input(slider("Master"), "0");
  engine([](const AudioEngine& e) { EXPECT_FLOAT_EQ(e.music_layer()->volume(), 0.0F); });
  EXPECT_EQ(dom().property(slider("Master"), "value"), "0");
}

// A level can be set before anything plays. It is stored in its cell, but moving a slider neither
// opens the output, starts playback nor clears the message, which belongs to the transport keys.
TEST_F(DeckTest, LevelsChangeWhileStoppedWithoutTouchingTheTransport) {
  deck.playback_error.set("Wait for the selected song to finish loading.");
  session.settle();
  // 0 is the lowest level accepted. It is set first so that the refused "-3" has a known value to
  // leave in place.
  session.input(slider("Binaural"), "0");
  session.input(slider("Binaural"), "-3");  // refused: nothing changes
  EXPECT_EQ(deck.binaural_level.get(), 0);
  EXPECT_FALSE(deck.is_playing.get());
  EXPECT_EQ(error_line(), "Wait for the selected song to finish loading.");
  EXPECT_FALSE(engine([](const AudioEngine& e) { return e.output_open(); }));
}

}  // namespace
}  // namespace velmora
