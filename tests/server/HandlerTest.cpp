// The endpoint table and its commands, called as the server calls them, without a socket.
#include <gtest/gtest.h>

#include <cmath>

#include "card/CardList.h"
#include "pagescripts/Scripts.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "server/Requests.h"
#include "ServerTestSupport.h"

using namespace q58;
using namespace q58::server;
using namespace q58::server::testing;

namespace {

// ---------------------------------------------------------------------------------------
// Pure helpers

TEST(KeyValue, TakesEverythingAfterTheFirstKeyUpToTheNext) {
  // The key carries its own question mark and equals sign, so a value ends only where that exact
  // key comes again. "?log=one?log=two" gives "one", while "&x=1?y=2" stays part of a file value
  // because neither mark is "?file=". The match is case-sensitive, so "?LOG=" ends nothing. The
  // optional keeps two cases apart: a key with nothing after it gives an empty string, a missing
  // key gives no value.
  struct Case {
    const char* target;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"/open.html?file=/a/b.TS", "?file=", "/a/b.TS"},
      {"/open.html?file=/a/b.TS&x=1?y=2", "?file=", "/a/b.TS&x=1?y=2"},
      {"/copyTSFile.html?log=one?log=two", "?log=", "one"},
      {"/copyTSFile.html?log=", "?log=", ""},
      {"/playrate_sd_player.html", "?set=", std::nullopt},
      {"/video_end.html?filepath=/a.sd&updata=true", "?filepath=", "/a.sd&updata=true"},
      {"/x.html?log=a?LOG=b", "?log=", "a?LOG=b"},
  };
  // The trace names the target in a failure message, since all rows share the same expectation
  // line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(keyValue(c.target, c.key), c.value);
  }
  // The text before the first key is a piece too, so n keys give n + 1 pieces: two keys here give
  // three. A target without the key comes back whole as one piece, and a bare key gives two empty
  // strings rather than none.
  EXPECT_EQ(splitAt("/debug.html?log=a?log=b c", "?log="), (std::vector<std::string>{"/debug.html", "a", "b c"}));
  EXPECT_EQ(splitAt("/debug.html", "?log="), std::vector<std::string>{"/debug.html"});
  EXPECT_EQ(splitAt("?log=", "?log="), (std::vector<std::string>{"", ""}));
}

// One bad escape or invalid UTF-8 sequence refuses the whole text; there is no partly decoded
// result. A plus sign stays a plus sign, as these are paths and not form fields, and hex digits
// may be of either case.
TEST(PercentDecode, DecodesEscapesAsUtf8AndRefusesBrokenOnes) {
  // "%" must be followed by two hex digits, so "100%", "%4" and "%zz" fail at that step. The last
  // three rows have well-formed escapes and fail on the bytes they make: "%ED%A0%80" would be the
  // surrogate U+D800, which UTF-8 does not permit.
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"/home/u/My%20clip.TS", "/home/u/My clip.TS"},
      {"/Vid%C3%A9o/%E8%A1%8C%E8%BB%8A.sd", "/Vidéo/行車.sd"},
      {"a+b%2Bc%2fd", "a+b+c/d"},
      {"plain", "plain"},
      {"100%", std::nullopt},
      {"%zz", std::nullopt},
      {"%4", std::nullopt},
      {"%C3", std::nullopt},     // cut UTF-8 sequence
      {"%C0%AF", std::nullopt},  // overlong form of "/"
      {"%ED%A0%80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percentDecode(c.text), c.decoded);
  }
}

// A rate is read as far as it makes sense and the rest is dropped: "1.2.3" gives 1.2, and "1e+"
// gives 1 because an exponent without digits is not taken. "0x10" stops at the x and gives 0. The
// value is not percent-decoded, so "%201" starts with a percent sign and also gives 0, while a
// real leading blank in " 8" is skipped.
TEST_F(ServerFixture, PlayRateReadsTheLeadingDecimalNumberOrZero) {
  struct Case {
    const char* value;
    double rate;
  } cases[] = {{"1.5", 1.5},   {"2", 2},       {"0.25x", 0.25}, {"3abc", 3},   {"abc", 0},   {"", 0},
               {"-0.5", -0.5}, {"+2", 2},      {".5", 0.5},     {"4.", 4},     {"1e1", 10},  {"1e", 1},
               {"1e+", 1},     {"2E-1", 0.2},  {" 8", 8},       {"%201", 0},   {"nan", 0},   {"inf", 0},
               {"0x10", 0},    {"-", 0},       {".", 0},        {"1.2.3", 1.2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The player's call list keeps growing over the loop, so each row compares just the calls
    // added after this count.
    size_t before = player.calls().size();
    get(std::string("/playrate_sd_player.html?set=") + c.value);
    auto calls = player.calls();
    // Exactly one call is expected even for an empty or unreadable value, which sets the rate to
    // 0. std::to_string writes six decimals, so "2E-1" must show up as "rate 0.200000".
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
              std::vector<std::string>{"rate " + std::to_string(c.rate)});
  }
}

// The names must not follow the user's locale, because HTTP dates have fixed English names and are
// in GMT. The last row is the final second of a day: one second more would change both the date
// and the weekday.
TEST(HttpDate, UsesEnglishNamesInGmt) {
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(1425290410), "Mon, 02 Mar 2015 10:00:10 GMT");
  EXPECT_EQ(httpDate(1703980799), "Sat, 30 Dec 2023 23:59:59 GMT");
}

TEST(AllowedPeer, OnlyLoopbackHostsWithOurPortAndLoopbackOrNullOrigins) {
  using O = std::optional<std::string_view>;
  // O{} stands for a header that was not sent. A request needs a Host, but may come without an
  // Origin. An Origin that is present but empty is refused, so absent and empty must not be folded
  // together by the caller.
  struct Case {
    O host, origin;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:58189", O{}, true},
      {"localhost:58189", O{}, true},
      {"LocalHost:58189", O{}, true},
      {"[::1]:58189", O{}, true},
      {"127.0.0.1:58189", "null", true},
      {"127.0.0.1:58189", "http://127.0.0.1:58189", true},
      {"127.0.0.1:58189", "http://localhost:58189", true},
      {O{}, O{}, false},
      {"127.0.0.1", O{}, false},
      {"127.0.0.1:8080", O{}, false},
      {"evil.example:58189", O{}, false},
      {"127.0.0.1.evil.example:58189", O{}, false},
      {"127.0.0.1:58189", "http://evil.example", false},
      {"127.0.0.1:58189", "http://127.0.0.1:8080", false},
      {"127.0.0.1:58189", "https://127.0.0.1:58189", false},
      {"127.0.0.1:58189", "file://", false},
      {"127.0.0.1:58189", "", false},
  };
  for (const auto& c : cases) {
    // The text in brackets is for the trace message; the call below gets the optionals themselves.
    SCOPED_TRACE(std::string(c.host.value_or("(none)")) + " " + std::string(c.origin.value_or("(none)")));
    EXPECT_EQ(allowedPeer(c.host, c.origin, 58189), c.allowed);
  }
}

TEST(RangeFor, SingleByteRangesOfAKnownLength) {
  // All rows use a reply of 10 bytes, with positions 0 to 9 and both ends of a range inclusive.
  // "-3" means the last three bytes, 7 to 9. An end past the reply is cut to 9, and a suffix
  // longer than the reply gives 0 to 9. "10-" starts after the last byte and "-0" asks for no
  // bytes, so both are unsatisfiable. Reversed, multiple or unreadable ranges are ignored and the
  // whole reply is sent.
  struct Case {
    const char* header;
    RangeAnswer answer;
  } cases[] = {
      {"bytes=0-3", ByteRange{0, 3}}, {"bytes=2-", ByteRange{2, 9}},   {"bytes=-3", ByteRange{7, 9}},
      {"bytes=5-99", ByteRange{5, 9}}, {"bytes=-99", ByteRange{0, 9}}, {"bytes=10-", Unsatisfiable{}},
      {"bytes=-0", Unsatisfiable{}},   {"bytes=4-2", WholeReply{}},    {"bytes=0-1,4-5", WholeReply{}},
      {"items=0-1", WholeReply{}},     {"bytes=x-1", WholeReply{}},    {"bytes=", WholeReply{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    RangeAnswer got = rangeFor(c.header, 10);
    // This has to be an ASSERT: the std::get calls below would throw if the expected answer held
    // another alternative than the one received.
    ASSERT_EQ(got.index(), c.answer.index());
    if (auto* range = std::get_if<ByteRange>(&got)) {
      EXPECT_EQ(range->first, std::get<ByteRange>(c.answer).first);
      EXPECT_EQ(range->last, std::get<ByteRange>(c.answer).last);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Document-root mapping

// A header fed in pieces of any size ends, or fails the line limits, exactly where it
// does when it arrives whole, and no byte is looked at twice: after every piece the
// scanner has looked at exactly the bytes it has been given.
TEST(HeaderScanner, PiecesOfAnySizeGiveTheAnswerOfTheWholeHeader) {
  // "X-A: " takes 5 characters, so the line is exactly MAX_LINE long without its line ending, the
  // longest that is accepted. The row with MAX_LINE - 4 letters is one character longer and must
  // fail.
  const std::string longLine = "X-A: " + std::string(MAX_LINE - 5, 'a') + "\r\n";
  std::string manyLines = "GET / HTTP/1.1\r\n";
  // The request line is not counted against MAX_HEADER_LINES: it comes on top of the full number
  // of header lines here and the header is still accepted. One more "X-N: 1" line tips it over.
  for (size_t i = 0; i < MAX_HEADER_LINES; ++i) manyLines += "X-N: 1\r\n";
  struct Case {
    std::string data;
    HeaderScan answer;
    // The offset just past the blank line, where a body or the next request would begin. In the
    // first row that is 16 bytes of request line, 9 of Host line and 2 of blank line, so 27, and
    // the following "GET /next" is left alone.
    size_t end;  // for Complete
  };
  // Bare line feeds end lines as well, which gives 15 + 8 + 1 = 24 in the second row. The third
  // stops between the last carriage return and its line feed, so the header is not finished yet.
  // Two rows have an overlong line with no line ending at all: the limit must strike without
  // waiting for the end of the line.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /next", HeaderScan::Complete, 27},
      {"GET / HTTP/1.1\nHost: a\n\n", HeaderScan::Complete, 24},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", HeaderScan::NeedMore, 0},
      {"GET / HTTP/1.1\r\n" + longLine + "\r\n", HeaderScan::Complete, 16 + longLine.size() + 2},
      {"GET / HTTP/1.1\r\nX-A: " + std::string(MAX_LINE - 4, 'a') + "\r\n\r\n", HeaderScan::TooLong, 0},
      {"GET / HTTP/1.1\r\nX-A: " + std::string(MAX_LINE, 'a'), HeaderScan::TooLong, 0},
      {manyLines + "\r\n", HeaderScan::Complete, manyLines.size() + 2},
      {manyLines + "X-N: 1\r\n\r\n", HeaderScan::TooLong, 0},
      {"GET / HTTP/1.1\r\n" + std::string(800'000, 'x'), HeaderScan::TooLong, 0},
  };
  for (const Case& c : cases) {
    // A piece size of 1 puts a boundary inside each line ending, 7 makes boundaries fall at uneven
    // places, and the full size is the reference case of a header arriving whole.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1024}, c.data.size()}) {
      SCOPED_TRACE(c.data.substr(0, 40) + " in pieces of " + std::to_string(piece));
      HeaderScanner scanner;
      HeaderScan answer = HeaderScan::NeedMore;
      // The scanner gets the whole text so far each time, not just the new piece, and has to
      // remember where it stopped. The minimum clips the last piece: 24 bytes in pieces of 7 are
      // offered as 7, 14, 21 and 24. The loop has no condition of its own and ends through the
      // break below.
      for (size_t given = std::min(piece, c.data.size());; given = std::min(given + piece, c.data.size())) {
        answer = scanner.scan(std::string_view(c.data).substr(0, given));
        // Checked only while more is needed, because a scan that has its answer may stop before
        // the end of the given bytes.
        if (answer == HeaderScan::NeedMore) {
          ASSERT_EQ(scanner.scanned(), given);
        }
        // The second half of the condition ends the rows whose final answer is NeedMore; without
        // it they would loop forever on the same full text.
        if (answer != HeaderScan::NeedMore || given == c.data.size()) break;
      }
      EXPECT_EQ(answer, c.answer);
      // The other answers have no header end, and their rows carry a placeholder 0.
      if (answer == HeaderScan::Complete) {
        EXPECT_EQ(scanner.headerEnd(), c.end);
      }
    }
  }
}

TEST_F(ServerFixture, PathsOutsideTheRootOrUndecodableOnesGiveNothing) {
  // The secret really exists, so a row that gets no path for it shows the refusal of the path and
  // not the lack of a file.
  put(root / "secret.txt", "secret");
  fs::create_directories(resources / "maps");
  fs::create_directories(resources / "empty");
  put(resources / "maps" / "index.htm", "<html>");
  put(resources / "page3.html", "<html>");
  std::string r = resources.string();
  // The query is cut off, the rest is decoded, and dot segments and doubled slashes are folded
  // before the root check; that is why "%2e%2e" is caught like "..". A folder stands for its index
  // file: "/maps" gives "maps/index.htm", while "/empty/" has none and gives nothing. An encoded
  // zero byte is refused too.
  struct Case {
    const char* target;
    std::optional<std::string> resolved;
  } cases[] = {
      {"/page3.html?x=1", r + "/page3.html"},
      {"/a/../page3.html", r + "/page3.html"},
      {"/./page3.html", r + "/page3.html"},
      {"//page3.html", r + "/page3.html"},
      {"/quit.html", r + "/quit.html"},  // need not exist: commands are no files
      {"/maps", r + "/maps/index.htm"},
      {"/empty/", std::nullopt},
      {"/", std::nullopt},
      {"/../secret.txt", std::nullopt},
      {"/%2e%2e/secret.txt", std::nullopt},
      {"/maps/../../secret.txt", std::nullopt},
      {"/x%00.html", std::nullopt},
      {"/bad%zz.html", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(resolveDocumentPath(r, c.target), c.resolved);
    // A root with a trailing slash must give the very same string, without a doubled slash in it.
    EXPECT_EQ(resolveDocumentPath(r + "/", c.target), c.resolved);
  }
  // Nothing that resolves outside runs a command.
  EXPECT_FALSE(get("/../quit.html"));
  // The target folds to a name ending in "quit.html", so this shows that the path check comes
  // before the lookup in the command table.
  EXPECT_FALSE(desktop.terminated());
}

// ---------------------------------------------------------------------------------------
// The endpoint table

TEST_F(ServerFixture, EveryCommandNameRunsItsCommand) {
  // The files and the extractor flag let "/conf.html", "/open.html" and "/next.html" take their
  // successful way. Without them the first would have an empty body, the second no reply, and the
  // third would fall through to the document root.
  put(doc("PlayerConf.js"), "conf;\n");
  put(root / "clip.TS", "ts");
  telemetry.extractor = true;
  // The rows run in order on one fixture and build on each other: "/conf_disk.html" writes the
  // script that "/take.html" reads back, and "/take2.html" reads what the cancelled dialog left.
  // Moving or removing a row can change the expected data of later ones.
  struct Case {
    std::string target;
    std::vector<std::string> playerCalls, telemetryCalls;
    std::string data;  // expected data reply body; "<docroot>" for a document-root reply
    // How many pieces of work the command leaves for the main thread. They run at the end of the
    // row, after the reply has been checked.
    size_t posted = 0;
  } cases[] = {
      {"/open.html?file=" + (root / "clip.TS").string(), {}, {"openFile " + (root / "clip.TS").string()}, "<GPS>first</GPS>"},
      {"/next.html?pos=12.5", {}, {"GetGPSdata 12.5"}, "<GPS>12.5</GPS>"},
      {"/conf.html", {}, {}, "conf;\n"},
      {"/conf_disk.html", {}, {},
       "ts_display = [];\nts_path = [];\nts_duration = [];\ndefaultVideo = \"\";\ndefaultVideoDuration = 0;\n"
       "haveChoose = true;\n"},
      {"/save.html?pic=QUJD", {}, {}, "<docroot>"},
      {"/shotpath.html", {}, {}, "<docroot>", 1},
      {"/debug.html?log=x", {}, {}, "<docroot>"},
      {"/take.html", {}, {}, "ts_display = [];\nts_path = [];\nts_duration = [];\ndefaultVideo = \"\";\n"
                             "defaultVideoDuration = 0;\nhaveChoose = true;\n", 1},
      // The open dialog posted by "/take.html" was cancelled meanwhile.
      {"/take2.html", {}, {}, "haveChoose = false;\ndoCancel = true;\n"},
      {"/takeGroup.html", {}, {}, "<docroot>"},
      {"/clear.html", {}, {}, "<docroot>"},
      {"/setting.html", {}, {}, "<docroot>", 1},
      {"/copyfile.html", {}, {}, "<docroot>", 1},
      {"/copyTSFile.html?log=xx:/a.TS", {}, {}, "<docroot>"},
      {"/stop_sd_player.html", {"stop"}, {}, "<docroot>"},
      {"/backward_sd_player.html", {"backward"}, {}, "<docroot>"},
      {"/backtrack_sd_player.html", {"backtrack"}, {}, "<docroot>"},
      {"/play_sd_player.html", {"play"}, {}, "<docroot>"},
      {"/pause_sd_player.html", {"pause"}, {}, "<docroot>"},
      {"/forward_sd_player.html", {"play", "forward"}, {}, "<docroot>"},
      {"/playrate_sd_player.html?set=1.5", {"rate 1.500000"}, {}, "<docroot>"},
      {"/clear_select0925.html", {}, {}, "<docroot>"},
      {"/sd_player_GPS.html", {"GetGPSData_Analy"}, {"GetGPSdata 0.0"}, "<GPS>0.0</GPS>"},
      {"/start_sd_player.html?filepath=/c/a.sd", {"init /c/a.sd"}, {}, "<docroot>"},
      {"/video_end.html?filepath=/c/a.sd&updata=false", {"GetVideoEnd"}, {}, "false"},
      {"/get_sd_list.html?log=/c/a.sd", {"init /c/a.sd"}, {}, "<docroot>"},
      {"/select_sd_play_from_SDcard.html?log=abcd/c/a.sd", {"init /c/a.sd"}, {}, "<docroot>"},
      {"/init_sd_file.html?log=/c/a.sd", {"init /c/a.sd"}, {}, "<docroot>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Both fakes collect calls over all rows, so the counts from before the command mark where
    // this row's calls begin.
    size_t playerBefore = player.calls().size(), telemetryBefore = telemetry.calls().size();
    std::optional<Reply> reply = get(c.target);
    auto playerCalls = player.calls();
    auto telemetryCalls = telemetry.calls();
    EXPECT_EQ(std::vector<std::string>(playerCalls.begin() + static_cast<long>(playerBefore), playerCalls.end()),
              c.playerCalls);
    EXPECT_EQ(std::vector<std::string>(telemetryCalls.begin() + static_cast<long>(telemetryBefore),
                                       telemetryCalls.end()),
              c.telemetryCalls);
    if (c.data == "<docroot>") {
      ASSERT_TRUE(asDocumentRoot(reply));
      // A command without data of its own answers with the file of the same name under the
      // resources, with the query removed. If there is no "?", find gives npos and substr keeps
      // the whole target.
      EXPECT_EQ(asDocumentRoot(reply)->path, resources.string() + c.target.substr(0, c.target.find('?')));
    } else {
      ASSERT_TRUE(asData(reply));
      EXPECT_EQ(asData(reply)->body, c.data);
    }
    // Running the posted work is part of the sequence as well as a check: the dialog of
    // "/take.html" is cancelled here, and that is what puts the cancel form into the script before
    // "/take2.html" reads it.
    EXPECT_EQ(desktop.runPosted(), c.posted);
  }
  // Three of the doc-root commands leave their mark in files.
  EXPECT_EQ(slurp(doc("jpeg_text0921.txt")), "QUJD");
  // The value keeps its "xx:" prefix, as this command stores the text as sent.
  EXPECT_EQ(platform::readFirstString(doc("vSource.plist")), "xx:/a.TS");
  // "/clear_select0925.html" came after the rows that filled this script, and no later row has
  // written a list into it again.
  EXPECT_EQ(slurp(doc("select0925.js")), "\n");
  // "/quit.html" last: it ends the program.
  EXPECT_TRUE(asData(get("/quit.html")));
  EXPECT_TRUE(desktop.terminated());
}

TEST_F(ServerFixture, TheStepCommandAsksForOnePictureWhilePaused) {
  // A valid direction reaches the player whether it is paused or not; the reply merely reports the
  // state next to the direction. Any other direction, or none, gets an error body and makes no
  // player call.
  struct Case {
    std::string target;
    bool paused;
    std::vector<std::string> playerCalls;
    std::string reply;
  } cases[] = {
      {"/step_sd_player.html?dir=fwd", true, {"step fwd"}, R"({"dir":"fwd","paused":true})"},
      {"/step_sd_player.html?dir=back", true, {"step back"}, R"({"dir":"back","paused":true})"},
      {"/step_sd_player.html?dir=back", false, {"step back"}, R"({"dir":"back","paused":false})"},
      {"/step_sd_player.html?dir=up", true, {}, R"({"error":"dir must be fwd or back"})"},
      {"/step_sd_player.html", true, {}, R"({"error":"dir must be fwd or back"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    player.paused = c.paused;
    // The player is shared by the rows, so earlier steps have to be left out of the comparison.
    const size_t before = player.calls().size();
    std::optional<Reply> reply = get(c.target);
    const auto calls = player.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), c.playerCalls);
    ASSERT_TRUE(asData(reply));
    EXPECT_EQ(asData(reply)->body, c.reply);
  }
}

// Seconds from the page go through one reader: a time that is no finite, non-negative
// number is refused, and one past the end is the end.
TEST_F(ServerFixture, TheSeekCommandTakesOnlyTimesAndClampsThemToTheRecording) {
  // Unlike the play rate, the number must fill the value up to the end or an "&": "12&trip=1"
  // seeks to 12, but "12abc" is refused. 1e308 is still a finite double and is cut to the duration
  // of 60, while 1e400 overflows and is refused. With a duration of 0 the cut is at 1000000000
  // seconds instead, so an unknown length does not force every seek to the start.
  struct Case {
    std::string value;
    double duration;
    std::vector<std::string> playerCalls;
    std::string reply;
  } cases[] = {
      {"12.5", 60, {"seek 12.500"}, "true"},
      {"0", 60, {"seek 0.000"}, "true"},
      {"60", 60, {"seek 60.000"}, "true"},
      {"1e20", 60, {"seek 60.000"}, "true"},
      {"1e308", 60, {"seek 60.000"}, "true"},
      {"1e20", 0, {"seek 1000000000.000"}, "true"},  // the length is not known yet
      {"12&trip=1", 60, {"seek 12.000"}, "true"},
      {"NaN", 60, {}, "false"},
      {"inf", 60, {}, "false"},
      {"-inf", 60, {}, "false"},
      {"1e400", 60, {}, "false"},
      {"", 60, {}, "false"},
      {"abc", 60, {}, "false"},
      {"12abc", 60, {}, "false"},
      {"-1", 60, {}, "false"},
      {"0x10", 60, {}, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    player.now.duration = c.duration;
    const size_t before = player.calls().size();
    std::optional<Reply> reply = get("/seek_sd_player.html?set=" + c.value);
    const auto calls = player.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), c.playerCalls);
    // A refused time still gets a data reply, with the body "false", so the page can tell it from
    // a missing document.
    ASSERT_TRUE(asData(reply));
    EXPECT_EQ(asData(reply)->body, c.reply);
  }
}

TEST_F(ServerFixture, NamesThatDifferInCaseOrOneLetterAreNoCommands) {
  // This target has a real file behind it, but the reply for the other names has the same form:
  // the document path is handed back without a look at whether the file exists.
  put(resources / "Conf.html", "a page file");
  // Names are matched whole and exactly. A different case, a missing or extra letter, a suffix or
  // a folder in front all lead to the document root instead of a command.
  const char* nearMisses[] = {
      "/Quit.html",           "/quit.htm",        "/quit.html5",          "/quit",
      "/QUIT.HTML",           "/quit.html.bak",   "/sub/quit.html",       "/Conf.html",
      "/clear.htm",           "/Clear.html",      "/stop_sd_player.htm",  "/stop_SD_player.html",
      "/setting.htm",         "/take.htm",        "/take3.html",          "/playrate_sd_player.htm?set=2",
      "/start_sd_player.htm?filepath=/a.sd",      "/init_sd_file.HTML?log=/a.sd",
      "/select_sd_play_from_sdcard.html?log=abcd/a.sd",
  };
  for (const char* target : nearMisses) {
    SCOPED_TRACE(target);
    std::optional<Reply> reply = get(target);
    ASSERT_TRUE(asDocumentRoot(reply));
    EXPECT_EQ(asDocumentRoot(reply)->path,
              resources.string() + std::string(target).substr(0, std::string(target).find('?')));
  }
  // These checks cover the ways a near miss could have had an effect: a player call, posted work,
  // the end of the program, or the selection script that the clear commands write.
  EXPECT_TRUE(player.calls().empty());
  EXPECT_EQ(desktop.runPosted(), 0u);
  EXPECT_FALSE(desktop.terminated());
  EXPECT_FALSE(fs::exists(doc("select0925.js")));
  // The name is right here but the method is not: POST gets no reply and must not run the command.
  EXPECT_FALSE(connection->httpResponseForMethod("POST", "/quit.html"));
  EXPECT_FALSE(desktop.terminated());
}

// HEAD goes through the same command table, side effects included, so a HEAD request for
// "/quit.html" does end the program.
TEST_F(ServerFixture, HeadRunsTheCommandLikeGet) {
  EXPECT_TRUE(connection->httpResponseForMethod("HEAD", "/stop_sd_player.html"));
  EXPECT_EQ(player.calls(), std::vector<std::string>{"stop"});
  EXPECT_TRUE(connection->httpResponseForMethod("HEAD", "/quit.html"));
  EXPECT_TRUE(desktop.terminated());
}

// ---------------------------------------------------------------------------------------
// Keys and their values

TEST_F(ServerFixture, PathValuesOfThePlayerCommandsAreDecodedOtherKeysAreNot) {
  // The card commands decode first and test afterwards, so "%2Esd" counts as ".sd". Text after
  // ".sd", such as "?24", stays in the path. The select command drops the first four characters of
  // the decoded value, counted as characters and not bytes: four é are 8 bytes, and "/x.sd"
  // remains. Three characters are too few and make no call, while exactly four leave an empty path
  // that is still handed on.
  struct Case {
    std::string target;
    std::vector<std::string> playerCalls;
  } cases[] = {
      {"/start_sd_player.html?filepath=/home/u/My%20Trip/a%20b.sd", {"init /home/u/My Trip/a b.sd"}},
      {"/start_sd_player.html?filepath=/V%C3%A9lo.sd?filepath=/other.sd", {"init /Vélo.sd"}},
      {"/start_sd_player.html?filepath=/bad%zz.sd", {}},
      {"/start_sd_player.html", {}},
      {"/init_sd_file.html?log=/home/u/Documents/tmpVideo.sd?24", {"init /home/u/Documents/tmpVideo.sd?24"}},
      {"/init_sd_file.html?log=/home/u/My%20Documents/tmpVideo.sd?25",
       {"init /home/u/My Documents/tmpVideo.sd?25"}},
      {"/init_sd_file.html?log=/home/u/clip.TS", {}},
      {"/get_sd_list.html?log=/home/u/Documents/ReadUnpartitionedSpace.sd", {"init /home/u/Documents/ReadUnpartitionedSpace.sd"}},
      {"/get_sd_list.html?log=/media/CARD/DCIM/100/a.TS", {}},
      {"/get_sd_list.html?log=/a%2Esd", {"init /a.sd"}},  // ".sd" is looked for after decoding
      {"/select_sd_play_from_SDcard.html?log=0123/media/CARD/setting/a%20b.sd", {"init /media/CARD/setting/a b.sd"}},
      {"/select_sd_play_from_SDcard.html?log=%C3%A9%C3%A9%C3%A9%C3%A9/x.sd", {"init /x.sd"}},
      {"/select_sd_play_from_SDcard.html?log=abc", {}},
      {"/select_sd_play_from_SDcard.html?log=abcd", {"init "}},
      {"/playrate_sd_player.html?set=2x", {"rate 2.000000"}},
      {"/playrate_sd_player.html?set=fast", {"rate 0.000000"}},
      {"/playrate_sd_player.html?set=%201", {"rate 0.000000"}},
      {"/playrate_sd_player.html?set=-1?set=5", {"rate -1.000000"}},
      {"/playrate_sd_player.html", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Some rows expect no call at all, which could not be seen without leaving out the calls of
    // the rows before.
    size_t before = player.calls().size();
    get(c.target);
    auto calls = player.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), c.playerCalls);
  }
}

TEST_F(ServerFixture, CopyTSFileRecordsTheValueUndecodedBetweenTheFirstTwoKeys) {
  // The capture has to exist before the command runs, because the log lines are compared as a
  // complete list.
  log::Capture capture;
  get("/copyTSFile.html?log=abc/home/u/My%20clip.TS?log=ignored");
  // The escape and the "abc" prefix are stored as they came, unlike in the card commands that
  // decode and cut. The second "?log=" ends the value, so "ignored" is not recorded.
  EXPECT_EQ(platform::readStringList(doc("vSource.plist")), std::vector<std::string>{"abc/home/u/My%20clip.TS"});
  // The last line shows a list in brackets with one indented entry per line.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "\n**********\nSDFile:\nabc/home/u/My%20clip.TS\n**********\n",
                                 "SDPlay Data= \n" + doc("vSource.plist"),
                                 "@@SD Source\n(\n    abc/home/u/My%20clip.TS\n)",
                             }));
}

// The target is split at each "?log=", and its path is the first piece. "&" separates nothing, so
// "second&x=1" stays one piece.
TEST_F(ServerFixture, DebugLogsEveryPieceOfTheTarget) {
  log::Capture capture;
  auto reply = get("/debug.html?log=first piece?log=second&x=1");
  EXPECT_TRUE(asDocumentRoot(reply));
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{
                "\n**********\nDebug:\n(\n    /debug.html,\n    first piece,\n    second&x=1\n)\n**********\n"});
  // Without clearing, the lines of the first request would still be in the list compared below.
  capture.clear();
  get("/debug.html");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"\n**********\nDebug:\n(\n    /debug.html\n)\n**********\n"});
}

TEST_F(ServerFixture, CardCommandsLogTheirPiecesFirst) {
  log::Capture capture;
  get("/init_sd_file.html?log=/d/tmpVideo.sd?24");
  get("/get_sd_list.html?log=/d/a.TS");
  get("/select_sd_play_from_SDcard.html?log=abcd/d/b.sd");
  // "/get_sd_list.html" logs just its pieces here, since a path without ".sd" is not taken
  // further. The select command logs its pieces as received and then the path without the four
  // leading characters, so "abcd/d/b.sd" becomes "/d/b.sd".
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "\n**********\n插卡時的開始影片:\n(\n    /init_sd_file.html,\n    /d/tmpVideo.sd?24\n)\n**********\n",
                                 "開始影片的路徑\n/d/tmpVideo.sd?24",
                                 "\n**********\n插卡時開始取得列表:\n(\n    /get_sd_list.html,\n    /d/a.TS\n)\n**********\n",
                                 "\n**********\nQ58插卡時的選擇檔案\n(\n    /select_sd_play_from_SDcard.html,\n    abcd/d/b.sd\n)\n**********\n",
                                 "選sd檔案的來源:\n/d/b.sd",
                             }));
}

TEST_F(ServerFixture, VideoEndSplitsItsValueAndTellsTheStateFromBeforeAnyRestart) {
  // The value is split at "&updata=", and the piece after the first mark decides on a restart:
  // only the exact text "true" starts the file again, so "TRUE" or a missing piece does not. The
  // reply depends on the player alone, and is "true" just when the player's answer is exactly
  // that; no answer counts as "false". A missing file path still gets a reply.
  struct Case {
    const char* target;
    std::optional<std::string> ended;
    const char* reply;
    std::vector<std::string> inits;
  } cases[] = {
      {"/video_end.html?filepath=/c/a.sd&updata=false", "true", "true", {}},
      {"/video_end.html?filepath=/c/a.sd&updata=true", "true", "true", {"init /c/a.sd"}},
      {"/video_end.html?filepath=/c/My%20a.sd&updata=true", "false", "false", {"init /c/My a.sd"}},
      {"/video_end.html?filepath=/c/a.sd&updata=true&updata=false", "true", "true", {"init /c/a.sd"}},
      {"/video_end.html?filepath=/c/a.sd&updata=TRUE", "true", "true", {}},
      {"/video_end.html?filepath=/c/a.sd", "true", "true", {}},
      {"/video_end.html?filepath=/c/a.sd&updata=true", std::nullopt, "false", {"init /c/a.sd"}},
      {"/video_end.html?filepath=/c/a.sd&updata=true", "TRUE", "false", {"init /c/a.sd"}},
      {"/video_end.html", "true", "true", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    player.videoEnd = c.ended;
    size_t before = player.calls().size();
    auto reply = get(c.target);
    ASSERT_TRUE(asData(reply));
    EXPECT_EQ(asData(reply)->body, c.reply);
    // The command also asks the player whether the video has ended, so the restart calls are
    // picked out before comparing.
    std::vector<std::string> inits;
    auto calls = player.calls();
    for (auto it = calls.begin() + static_cast<long>(before); it != calls.end(); ++it)
      if (it->starts_with("init ")) inits.push_back(*it);
    EXPECT_EQ(inits, c.inits);
  }
}

// ---------------------------------------------------------------------------------------
// Transport-stream telemetry

TEST_F(ServerFixture, OpenDecodesItsPathAndAnswersNothingForAMissingFile) {
  fs::create_directories(root / "My Trip");
  put(root / "My Trip" / "clip.TS", "ts");
  // The path is encoded by hand while the file on disk has a real space, so the file is found only
  // if the command decodes.
  std::string encoded = (root / "My%20Trip" / "clip.TS").string();
  log::Capture capture;

  auto reply = get("/open.html?file=" + encoded);
  ASSERT_TRUE(asData(reply));
  EXPECT_EQ(asData(reply)->body, "<GPS>first</GPS>");
  EXPECT_EQ(telemetry.calls(), std::vector<std::string>{"openFile " + (root / "My Trip" / "clip.TS").string()});

  // A missing file gives no reply at all, not an empty body and not the document root. The log
  // line has the decoded path.
  EXPECT_FALSE(get("/open.html?file=/no/such%20file.TS"));
  EXPECT_TRUE(capture.contains("Cannot find file at /no/such file.TS"));

  // When the file is there but the telemetry cannot open it, the command falls back to the
  // document root, a third outcome next to data and no reply.
  telemetry.openFails = true;
  EXPECT_TRUE(asDocumentRoot(get("/open.html?file=" + encoded)));
}

TEST_F(ServerFixture, NextNeedsARunningExtractor) {
  log::Capture capture;
  // Without an extractor the request must not reach the telemetry; the command logs that and
  // answers from the document root.
  EXPECT_TRUE(asDocumentRoot(get("/next.html?pos=1.0")));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"next called with pipeTask not init\n"});
  EXPECT_TRUE(telemetry.calls().empty());
  telemetry.extractor = true;
  // The position is passed on as text, neither parsed nor cut at "&". It ends at the next "?pos=",
  // so "3" is not used.
  EXPECT_EQ(asData(get("/next.html?pos=2.5&x?pos=3"))->body, "<GPS>2.5&x</GPS>");
  EXPECT_TRUE(capture.contains("Next Frame with 2.5&x"));
}

TEST_F(ServerFixture, PlayerTelemetryUsesThePairWhenThereIsOne) {
  // With a pair from the player both strings go to the SD reader. Without one the command asks for
  // position 0.0 instead, as the endpoint table above shows.
  player.telemetryPair = std::array<std::string, 2>{"0.1 :0.2 :0.3 :", "$GPRMC,..."};
  EXPECT_EQ(asData(get("/sd_player_GPS.html"))->body, "<GPS>sd</GPS>");
  EXPECT_EQ(telemetry.calls(), std::vector<std::string>{"GetGPSdata_SD 0.1 :0.2 :0.3 :|$GPRMC,..."});
}

// ---------------------------------------------------------------------------------------
// Scripts

TEST_F(ServerFixture, ConfAndTakeAnswerEmptyBodiesWhenTheScriptsAreAbsent) {
  log::Capture capture;
  // "/take.html" reads the script as it is at the time of the request. Its dialog has only been
  // posted and does not run in this test, so nothing has written the file. A script that cannot be
  // read gives an empty body, not a missing reply.
  for (const char* target : {"/conf.html", "/take.html", "/take2.html"}) {
    SCOPED_TRACE(target);
    auto reply = get(target);
    ASSERT_TRUE(asData(reply));
    EXPECT_EQ(asData(reply)->body, "");
  }
  EXPECT_TRUE(capture.contains("Conf file at " + doc("PlayerConf.js") + "\n"));
  EXPECT_TRUE(capture.contains("data = " + doc("PlayerConf.js")));
  EXPECT_TRUE(capture.contains("*****  Start and Build Thread"));
}

TEST_F(ServerFixture, ConfDiskRegeneratesTheListAndTakesTheLastStartMarkAsDefault) {
  // A leading "+" marks a start. Entries 0 and 2 have one, and the last wins: the default video
  // becomes "/v/c.sd" with its duration 3. The three lists run in parallel, so the same index has
  // to be used in each.
  lists.replaceDisk({{"+ Mar 2, 2015, 9:00 AM", "Mar 2, 2015, 9:05 AM", "+ Mar 2, 2015, 10:30 AM"},
                     {"/v/a.TS", "/v/b.TS", "/v/c.sd"},
                     {"1", "2", "3"}});
  // The old text must be gone afterwards: the script is replaced, not appended to.
  put(doc("select0925.js"), "old content that is longer than nothing");
  log::Capture capture;
  auto reply = get("/conf_disk.html");
  std::string expected =
      "ts_display = [\"+ Mar 2, 2015, 9:00 AM\", \"Mar 2, 2015, 9:05 AM\", \"+ Mar 2, 2015, 10:30 AM\"];\n"
      "ts_path = [\"/v/a.TS\", \"/v/b.TS\", \"/v/c.sd\"];\n"
      "ts_duration = [\"1\", \"2\", \"3\"];\n"
      "defaultVideo = \"/v/c.sd\";\n"
      "defaultVideoDuration = 3;\n"
      "haveChoose = true;\n";
  ASSERT_TRUE(asData(reply));
  EXPECT_EQ(asData(reply)->body, expected);
  // The reply and the file must hold the same text, since later commands read the list back from
  // the file.
  EXPECT_EQ(slurp(doc("select0925.js")), expected);
  // Each entry is logged, but a path follows only for those with a start mark, so "/v/b.TS" does
  // not appear.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "\nconf_diskpath:\n" + doc("select0925.js"),
                                 "Disk File Write.",
                                 "\nentry = \n+ Mar 2, 2015, 9:00 AM",
                                 "\nDiskPath:\n/v/a.TS",
                                 "\nentry = \nMar 2, 2015, 9:05 AM",
                                 "\nentry = \n+ Mar 2, 2015, 10:30 AM",
                                 "\nDiskPath:\n/v/c.sd",
                             }));
}

// The page writes the list's titles in the user's zone from the instants the labels write:
// the card's units, the files opened, those found at start, each path once, none made up.
TEST_F(ServerFixture, StartsGiveTheInstantOfEveryLabelThatHasOne) {
  // NaN marks a label that has no instant. Its path is left out of the answer rather than given a
  // made-up time.
  const double none = std::nan("");
  // The instants are a fourth parallel list. Fractions are dropped, not rounded: 1398961800.7 is
  // written as 1398961800. The quotes in the third path check the JSON escaping.
  lists.replaceDisk({{"+ a", "b", "+ c"}, {"/v/a.TS", "/v/b.TS", "/v/\"c\".sd"}, {"1", "2", "3"},
                     {1398961800.7, none, 1398965400}});
  // "/v/a.TS" comes up a second time with the instant 1000, but the opened files are taken before
  // those found at start, so the first value stays. There are fewer instants than paths, and the
  // third path without one is left out.
  lists.discovery = {{"+ a", "+ d", "+ placeholder"}, {"/v/a.TS", "/v/d.sd", "/x/ReadUnpartitionedSpace.sd"},
                     {"1", "4", "0"}, {1000, 1398969000}};
  card::CardUnit unit;
  unit.path = "/doc/tmpVideo.sd?24";
  unit.unit = 24;
  unit.firstRecordTime = 1398970000;
  card::setListedCardUnits({unit});
  const auto reply = get("/starts.html");
  // The listed units are set through a free function and not through the fixture, so they are
  // emptied again at once. Doing it before the checks matters: a failing ASSERT leaves the test
  // and would let the unit show up in later ones.
  card::setListedCardUnits({});
  ASSERT_TRUE(asData(reply));
  EXPECT_EQ(asData(reply)->body,
            R"({"/doc/tmpVideo.sd?24":1398970000,"/v/a.TS":1398961800,"/v/\"c\".sd":1398965400,"/v/d.sd":1398969000})");
}

TEST_F(ServerFixture, ScriptsThatCannotBeWrittenLeaveTheRestOfTheCommandRunning) {
  fs::create_directories(doc("select0925.js"));  // a folder where the script should be
  // The write fails on the folder and so does the reading back, which leaves an empty body; the
  // reply itself is still sent.
  EXPECT_EQ(asData(get("/conf_disk.html"))->body, "");
  // This command touches the same script, and its failure there must not keep the player from
  // being stopped.
  EXPECT_TRUE(asDocumentRoot(get("/stop_sd_player.html")));
  EXPECT_EQ(player.calls(), std::vector<std::string>{"stop"});
  EXPECT_TRUE(asDocumentRoot(get("/clear.html")));
  EXPECT_TRUE(asDocumentRoot(get("/clear_select0925.html")));
}

TEST_F(ServerFixture, ClearFormsOfTheSelectionScript) {
  get("/clear.html");
  // The two clear commands write different things: this one a statement the page can evaluate, the
  // other a lone newline.
  EXPECT_EQ(slurp(doc("select0925.js")), "haveChoose = false;\n");
  get("/clear_select0925.html");
  EXPECT_EQ(slurp(doc("select0925.js")), "\n");
  // The cancel form is put there so that the change made by the stop command can be seen: it
  // leaves the lone newline too.
  pagescripts::writeCancelForm(doc("select0925.js"));
  get("/stop_sd_player.html");
  EXPECT_EQ(slurp(doc("select0925.js")), "\n");
}

// ---------------------------------------------------------------------------------------
// "/quit.html"

TEST_F(ServerFixture, QuitWithNothingToDeleteLogsEachFailureAndStillEnds) {
  log::Capture capture;
  get("/quit.html");
  // Five deletions are tried in a fixed order. A failed one is logged and the next still runs, and
  // neither the stopping of the player nor the end of the program depends on them.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "Error when Deleting File.",
                                 "Error when Deleting Image.plist",
                                 "Error when Deleting DirPath.plist",
                                 "Error when Deleting vSource.plist",
                                 "Error when Deleting ShotDirectory",
                             }));
  EXPECT_EQ(player.calls(), std::vector<std::string>{"stop"});
  EXPECT_TRUE(desktop.terminated());
}

TEST_F(ServerFixture, QuitDeletesTheWorkingFilesAndKeepsTheRest) {
  get("/save.html?pic=QUJD");
  get("/save.html?pic=end");  // this connection now knows the pending picture
  // The picture is there after the request with "end", and its name carries the date and time.
  std::string picture = doc("temp/Img 2015-03-02_10-00-00.jpg");
  ASSERT_TRUE(fs::exists(picture));
  // A folder inside the picture folder means that deleting has to go down into it; removing plain
  // files would not be enough.
  fs::create_directories(doc("temp/older"));
  put(doc("select0925.js"), "\n");
  platform::writeStringList(doc("DirPath.plist"), {"/x"});
  platform::writeStringList(doc("vSource.plist"), {"abc/x.TS"});
  // These files lie in the same two places as the deleted ones, so quitting has to delete by name
  // and must not empty a folder.
  for (auto keep : {doc("PlayerConf.js"), doc("jpeg_text0921.txt"), doc("tmpVideo.sd"), tmp("FixedSnap.plist"),
                    tmp("FixedBackup.plist")})
    put(keep, "keep");

  log::Capture capture;
  get("/quit.html");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "Delete File.",
                                 "Delete Image.plist",
                                 "Delete DirPath.plist",
                                 "Delete vSource.plist",
                                 "Delete ShotDirectory",
                             }));
  for (auto gone : {doc("select0925.js"), doc("Image.plist"), doc("DirPath.plist"), doc("vSource.plist"), doc("temp")})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  for (auto kept : {doc("PlayerConf.js"), doc("jpeg_text0921.txt"), doc("tmpVideo.sd"), tmp("FixedSnap.plist"),
                    tmp("FixedBackup.plist")})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_EQ(player.calls(), std::vector<std::string>{"stop"});
  EXPECT_TRUE(desktop.terminated());
}

TEST_F(ServerFixture, QuitOnAConnectionThatSavedNoPictureReportsTheImageRecordAsFailed) {
  get("/save.html?pic=end");
  ASSERT_TRUE(fs::exists(doc("Image.plist")));
  // Which picture is pending is known to the connection that saved it. A fresh connection finds
  // the record file but not the picture, so the deletion is logged as failed although the record
  // is removed.
  connection = newConnection();
  log::Capture capture;
  get("/quit.html");
  EXPECT_TRUE(capture.contains("Error when Deleting Image.plist"));
  EXPECT_FALSE(fs::exists(doc("Image.plist")));  // the record itself went
  EXPECT_TRUE(desktop.terminated());
}

// ---------------------------------------------------------------------------------------
// Main-thread commands

TEST_F(ServerFixture, WindowCommandsArePostedAndNotAwaited) {
  // The window title is also the key for the translation, so changing the title in the code would
  // lose its translated form.
  desktop.translations["Wayglint Mac Player"] = "Lecteur Wayglint";
  auto reply = get("/setting.html");
  EXPECT_TRUE(asDocumentRoot(reply));
  EXPECT_TRUE(desktop.alerts.empty());  // nothing ran before the reply
  // The connection may close before the main thread gets to the work: the work holds its
  // flow, not the connection.
  std::weak_ptr<MyHTTPConnection> weak = connection;
  // The fixture gives up its hold on the connection while the work is still waiting. If the posted
  // work kept a strong reference, the weak pointer below would not have expired.
  connection.reset();
  EXPECT_TRUE(weak.expired());
  // The work has to run to its end although its connection is already gone.
  EXPECT_EQ(desktop.runPosted(), 1u);
  ASSERT_EQ(desktop.alerts.size(), 1u);
  const auto& alert = desktop.alerts[0];
  EXPECT_EQ(alert.message, "Lecteur Wayglint");
  EXPECT_TRUE(alert.informative.starts_with("Version 1.20\n\n\n"));
  EXPECT_GT(alert.informative.size(), std::string("Version 1.20\n\n\n").size());
  // "Version 1.20" and the three line breaks take 15 characters, so the search begins at the first
  // character of the notice.
  EXPECT_EQ(alert.informative.find('\n', 15), std::string::npos);  // one notice line
  EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(alert.style, platform::AlertStyle::Warning);
}

}  // namespace
