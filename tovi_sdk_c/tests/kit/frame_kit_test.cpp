// The C frame's helpers, against the library's own objects: strings in and out, records'
// texts, callback markers, the one-time set-up and the captured errors.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tovi_sdk/telemetry/telemetry.hpp"
#include "helpers.hpp"
#include "lifecycle.hpp"
#include "markers.hpp"
#include "records.hpp"
#include "status.hpp"
#include "strings.hpp"
#include "tovi_sdk/log/sdk_logger.hpp"
#include "tovi_core/platform/system.hpp"
#include "tovi_core/platform/files.hpp"

namespace {

using namespace tovi_sdk_c;

// A null from last_error becomes the text "(null)", since building a std::string from a null
// pointer is undefined. A missing error then shows up as an ordinary mismatch.
std::string last() {
  const char* e = last_error();
  return e ? e : "(null)";
}

TEST(CStrArg, ReportsNullAndBadUtf8WithTheirTexts) {
  struct Case {
    const char* input;
    const char* want_error;  // nullptr: accepted
  };
  // The index in each text is the first byte of the bad sequence. In "ab\xE2\x82" the lead byte
  // asks for two more bytes and the string ends after one, so it is incomplete from index 2. In
  // "ok\xC3\x28" the byte 0x28 cannot continue a sequence, so only the one byte at index 2 is
  // invalid.
  const Case cases[] = {
      {"", nullptr},
      {"h\xC3\xA9llo", nullptr},
      {nullptr, "null string pointer"},
      {"\xFF", "invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xE2\x82", "invalid UTF-8 in C string: incomplete utf-8 byte sequence from index 2"},
      {"ok\xC3\x28", "invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& c : cases) {
    // A known text is stored before each case, so an accepted input can be seen to leave it alone
    // and a refused one to replace it.
    set_last_error("before");
    auto r = c_str_arg(c.input);
    if (c.want_error == nullptr) {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(r.value(), std::string_view(c.input));
      // Compares addresses, not contents: the view points into the caller's memory and is valid
      // only as long as that string is.
      EXPECT_EQ(r.value().data(), c.input) << "borrowed, not copied";
      EXPECT_EQ(last(), "before");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), TOVI_ERR_INVALID_ARG);
      EXPECT_EQ(last(), c.want_error);
    }
  }
}

TEST(OptCStrArg, NullIsAbsentAndBadUtf8NamesTheField) {
  auto absent = opt_c_str_arg(nullptr, "description");
  ASSERT_TRUE(absent);
  // Two layers are checked here: the result holds a value, and that value is an empty optional. A
  // null pointer is thus a success, apart from the error that bad UTF-8 gives.
  EXPECT_FALSE(absent.value().has_value());
  auto given = opt_c_str_arg("x", "description");
  ASSERT_TRUE(given);
  EXPECT_EQ(given.value(), std::optional<std::string>("x"));
  auto bad = opt_c_str_arg("\xC3\x28", "external_id");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last(), "invalid UTF-8 in external_id: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(CopyStrToBuffer, ReportsTheNeededSizeAndCopiesOnlyWhenItFits) {
  struct Case {
    bool with_buf;
    std::size_t size;
    ToviStatus want;
  };
  // "hello" needs 5 bytes and the NUL, so 6: size 5 is one short, 6 fits exactly and 9 leaves
  // three bytes spare.
  const Case cases[] = {{false, 0, TOVI_ERR_BUFFER_TOO_SMALL}, {true, 5, TOVI_ERR_BUFFER_TOO_SMALL}, {true, 6, TOVI_OK},
                        {true, 9, TOVI_OK}};
  for (const auto& c : cases) {
    std::array<char, 9> buf;
    buf.fill('#');
    std::size_t needed = 0;
    const ToviStatus s = copy_str_to_buffer(c.with_buf ? buf.data() : nullptr, c.size, "hello", &needed, "tovi_x");
    EXPECT_EQ(s, c.want) << c.size;
    EXPECT_EQ(needed, 6u);
    if (c.want == TOVI_OK) {
      EXPECT_STREQ(buf.data(), "hello");
      // Both fill lengths add up to 3 for either size: 0 + 3 for size 6, 3 + 0 for size 9. Bytes 6
      // to 8 must therefore still be '#', whether they lie inside the stated size or beyond it.
      EXPECT_EQ(std::string(buf.data() + 6, 3), std::string(c.size - 6, '#') + std::string(9 - c.size, '#'))
          << "bytes after the NUL are left as they were";
    } else {
      EXPECT_EQ(std::string(buf.data(), 9), std::string(9, '#')) << "untouched";
      EXPECT_EQ(last(), "tovi_x: buffer too small (need 6 bytes including NUL)");
    }
  }
  // The pointer for the needed size may be null too, and an empty text still needs one byte for
  // its NUL.
  EXPECT_EQ(copy_str_to_buffer(nullptr, 0, "", nullptr, "tovi_y"), TOVI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(last(), "tovi_y: buffer too small (need 1 bytes including NUL)");
}

TEST(CopyStrToCharArray, CutsAtACharacterBoundaryAndZeroFills) {
  const std::string ascii40(40, 'a');
  // The array of 32 has room for 31 bytes of text. Keeping byte 30 alone would leave half a
  // character, so the cut moves back to 30.
  std::string split = std::string(30, 'b') + "\xC3\xA9" + std::string(8, 'c');  // é at 30..31
  // Here the 31 letters already fill the room, so the two-byte character is dropped whole and the
  // length stays 31.
  std::string at31 = std::string(31, 'd') + "\xC3\xA9";                          // é starts at 31
  struct Case {
    std::string text;
    std::size_t want_len;
  };
  const Case cases[] = {{ascii40, 31}, {split, 30}, {at31, 31}, {std::string(31, 'e'), 31}, {"short", 5}, {"", 0}};
  for (const auto& c : cases) {
    char dst[32];
    // Starting from '#' proves that the zeros found below were written by the copy and were not
    // there before.
    std::memset(dst, '#', sizeof dst);
    copy_str_to_char_array(dst, c.text);
    EXPECT_EQ(std::strlen(dst), c.want_len) << c.text;
    EXPECT_EQ(std::string(dst, c.want_len), c.text.substr(0, c.want_len));
    // Checks up to the end of the array, not just the terminator: no old bytes may remain behind a
    // short text in a record handed to C.
    for (std::size_t i = c.want_len; i < sizeof dst; ++i) EXPECT_EQ(dst[i], '\0') << c.text << " at " << i;
  }
  char none[1] = {'#'};
  copy_str_to_char_array(none, 0, "abc");
  EXPECT_EQ(none[0], '#') << "size 0 writes nothing";
}

TEST(OwnedTexts, NulBytesAreRefusedWithTheFieldName) {
  using namespace std::string_literals;
  auto ok = user_text_to_c("display_name", "Alice");
  ASSERT_TRUE(ok);
  EXPECT_STREQ(ok.value(), "Alice");
  // The release takes the caller's pointer by reference and sets it to null, which is what makes a
  // second release of the same variable harmless.
  free_c_text(ok.value());
  EXPECT_EQ(ok.value(), nullptr);
  free_c_text(ok.value());  // a second release does nothing

  // The s suffix keeps all three bytes. Passed as a plain literal, the text would end at the NUL
  // and the refusal would not be reached.
  auto bad = user_text_to_c("external_id", "a\0b"s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TOVI_ERR_INTERNAL);
  EXPECT_EQ(last(), "tovi user field 'external_id' contains NUL byte");
  auto cal = calibration_text_to_c("pose_name", "\0"s);
  ASSERT_FALSE(cal);
  EXPECT_EQ(last(), "calibration field 'pose_name' contains NUL byte");

  auto absent = user_opt_text_to_c("description", std::nullopt);
  ASSERT_TRUE(absent);
  // An absent text is a success whose value is a null pointer, so callers must look at the result
  // and not at the pointer to tell it from a failure.
  EXPECT_EQ(absent.value(), nullptr);
  // With no status to return, this helper shows its refusal by a null pointer alone.
  EXPECT_EQ(string_into_c_string("x\0y"s), nullptr);
}

// Unlike copy_str_to_char_array, which cuts a long text, the description record takes a text whole
// or not at all.
TEST(ErrorDescription, ATextThatDoesNotFitStaysZero) {
  tovi_core::catalogue::ErrorCatalogueEntry e{};
  e.code = 0x1234;
  e.test = 1;
  // One byte too long on purpose: the name array has 64 bytes, one of them for the NUL. The
  // explicit length makes the view exactly 64 bytes.
  e.name = std::string_view("N123456789012345678901234567890123456789012345678901234567890123", 64);  // 64 bytes
  e.level = "Warning";
  const std::string title(159, 't');
  e.title = title;
  const std::string desc(320, 'd');
  e.description = desc;
  e.action = "Act";
  ToviErrorDescription out;
  // The record is zeroed by the caller first, so a field that is skipped reads as an empty string.
  std::memset(&out, 0, sizeof out);
  fill_error_description(out, e);
  EXPECT_EQ(out.code, 0x1234);
  EXPECT_EQ(out.is_test, 1);
  EXPECT_EQ(std::string(out.name, sizeof out.name), std::string(64, '\0')) << "64 bytes do not fit 63";
  EXPECT_STREQ(out.level, "Warning");
  EXPECT_EQ(std::string(out.title), title) << "159 bytes fit";
  // The array has 320 bytes, so a text of 320 leaves no room for the NUL and the whole field stays
  // zero.
  EXPECT_EQ(std::string(out.description, sizeof out.description), std::string(320, '\0'));
  EXPECT_STREQ(out.action, "Act");
  EXPECT_EQ(out.clear_policy[0], '\0');
}

TEST(RecordingMarker, SetForTheCallbackAndRestoredAfterNesting) {
  int a = 0, b = 0;
  EXPECT_FALSE(in_recording_callback());
  // A recording is known by its address only; the values of a and b play no part. The marker for
  // &a must hold during the callback, give way to &b in the nested call and come back after it.
  run_in_recording_context(&a, [&] {
    EXPECT_TRUE(in_recording_callback());
    EXPECT_TRUE(is_recording_callback_of(&a));
    EXPECT_FALSE(is_recording_callback_of(&b));
    run_in_recording_context(&b, [&] { EXPECT_TRUE(is_recording_callback_of(&b)); });
    EXPECT_TRUE(is_recording_callback_of(&a)) << "the outer recording comes back";
    // The thread is started and joined while the marker for &a is set, so this shows that the
    // marker belongs to one thread and is not a process-wide flag.
    std::thread([&] { EXPECT_FALSE(in_recording_callback()) << "another thread sees nothing"; }).join();
  });
  EXPECT_FALSE(in_recording_callback());
  // The exception must pass through to the caller unchanged, with the marker cleared on its way
  // out.
  EXPECT_THROW(run_in_recording_context(&a, [] { throw std::runtime_error("unwind"); }), std::runtime_error);
  EXPECT_FALSE(in_recording_callback()) << "restored on unwinding";
}

// Entries may repeat, and each leave removes one of them. After entering s1, s2, s1, the first
// leave of s1 still keeps s1 in the list; leaving s2 and then s1 again empties it.
TEST(CalibrationList, LeavesTheLastOccurrenceAlsoOnUnwinding) {
  int s1 = 0, s2 = 0;
  enter_calibration_callback(&s1);
  enter_calibration_callback(&s2);
  enter_calibration_callback(&s1);
  leave_calibration_callback(&s1);
  EXPECT_TRUE(in_calibration_callback(&s1));
  leave_calibration_callback(&s2);
  EXPECT_FALSE(in_calibration_callback(&s2));
  leave_calibration_callback(&s2);  // absent: nothing
  leave_calibration_callback(&s1);
  EXPECT_FALSE(in_calibration_callback(&s1));
  try {
    // The scope object leaves the list in its destructor, which runs before the handler is
    // entered, so the check after the try block sees the finished state.
    CalibrationCallbackScope scope(&s2);
    EXPECT_TRUE(in_calibration_callback(&s2));
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(in_calibration_callback(&s2));
}

TEST(Init, LevelAndTelemetryOptOut) {
  using L = tovi_core::log::LogLevel;
  // Numbers above the highest level are held at Trace rather than refused, as 7 and 0xFFFFFFFF
  // show, and a null pointer selects Info.
  const std::uint32_t seven = 7, all = 0xFFFFFFFFu, zero = 0, four = 4;
  EXPECT_EQ(init_level(nullptr), L::Info);
  EXPECT_EQ(init_level(&seven), L::Trace);
  EXPECT_EQ(init_level(&all), L::Trace);
  EXPECT_EQ(init_level(&zero), L::Off);
  EXPECT_EQ(init_level(&four), L::Debug);
  // The opt-out switch reads "1" or "true" in any letter case, nothing else.
  constexpr const char* kFlag = "TOVI_FRAME_KIT_TEST_FLAG";
  for (const char* on : {"1", "true", "TRUE", "tRuE"}) {
    tovi_core::platform::set_env_var(kFlag, on);
    EXPECT_TRUE(tovi_sdk::telemetry::env_flag(kFlag)) << on;
  }
  // "true " and " 1" are in the list because the value is compared without trimming spaces.
  for (const char* off : {"", "0", "yes", "true ", " 1", "false"}) {
    tovi_core::platform::set_env_var(kFlag, off);
    EXPECT_FALSE(tovi_sdk::telemetry::env_flag(kFlag)) << off;
  }
  tovi_core::platform::unset_env_var(kFlag);
  EXPECT_FALSE(tovi_sdk::telemetry::env_flag(kFlag));
}

TEST(Init, EightThreadsRunTheSetUpOnce) {
  // The set-up's log files go to a home of the test's own; they stay open to the process's end,
  // and so does the directory.
  auto dir = tovi_core::platform::PrivateTempDir::create("tovi-init-");
  ASSERT_TRUE(dir) << dir.error().to_string();
  // HOME has to be set before the first init_once, because the set-up opens its log files there.
  // Calling release gives up ownership, so the directory is not removed when dir goes out of
  // scope.
  tovi_core::platform::set_env_var("HOME", tovi_core::platform::path_text(dir->release()));
  tovi_core::platform::unset_env_var("USERPROFILE");
  tovi_core::platform::set_env_var("TOVI_TELEMETRY_DISABLE", "TRUE");
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  const std::uint32_t level = 2;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // init_once returns true only to the call that did the set-up, so ran counts the winners.
      // The count of 1 also relies on no earlier test in this process having called it.
      if (init_once(&level)) ran.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(init_once(nullptr)) << "later calls change nothing";
  EXPECT_TRUE(tovi_sdk::log::sdk_logger_installed());
}

TEST(CapturedErrors, KeepStatusAndTextForAnotherThread) {
  // An execute error with code 0x4103 must arrive as TOVI_ERR_CANCELLED. The status and text are
  // held in the object, so they can be reported later from elsewhere.
  CapturedError e = capture_sdk_error(tovi_sdk::SdkError::execute_error("calibrate", 0x4103, "stopped"));
  EXPECT_EQ(e.status, TOVI_ERR_CANCELLED);
  EXPECT_EQ(e.message, tovi_sdk::SdkError::execute_error("calibrate", 0x4103, "stopped").to_string());
  std::thread([&] {
    EXPECT_EQ(report_captured(e), TOVI_ERR_CANCELLED);
    // Read on the new thread itself, right after report_captured, because that is the thread whose
    // caller will ask for the text.
    EXPECT_EQ(last(), e.message);
  }).join();
}

TEST(ImuParts, SelectorsGiveTheirPartAndShareTheState) {
  auto state = std::make_shared<int>(7);
  EXPECT_EQ(select_imu_part_palm(state).second, ImuPart::Palm);
  EXPECT_EQ(static_cast<int>(select_imu_part_thumb(state).second), 1);
  EXPECT_EQ(static_cast<int>(select_imu_part_index(state).second), 2);
  EXPECT_EQ(static_cast<int>(select_imu_part_middle(state).second), 3);
  auto [ring_state, ring] = select_imu_part_ring(state);
  EXPECT_EQ(static_cast<int>(ring), 4);
  EXPECT_EQ(ring_state.get(), state.get());
  // Two owners are left, state and ring_state. The pairs returned by the earlier selectors were
  // temporaries and gave up their shares at the end of each statement.
  EXPECT_EQ(state.use_count(), 2);
  EXPECT_EQ(static_cast<int>(select_imu_part_pinky(state).second), 5);
  EXPECT_EQ(le_bytes_unsupported_error(), "f64 does not support le_bytes serialization");
}

TEST(FrameHeaders, ToCAndBackReplacingBadBytes) {
  tovi_core::schemas::generated::FrameHeader h{7, 123456789, "palm"};
  const ToviFrameHeader c = convert_frame_header(h);
  EXPECT_EQ(c.seq, 7u);
  EXPECT_EQ(c.timestamp_us, 123456789u);
  EXPECT_STREQ(c.frame_id, "palm");
  EXPECT_EQ(frame_header_from_c(c), h);

  ToviFrameHeader full = c;
  // Without a NUL the reader must stop at the end of the array and not run on into whatever
  // follows it.
  std::memset(full.frame_id, 'z', sizeof full.frame_id);  // no NUL at all
  full.frame_id[3] = static_cast<char>(0xFF);
  const auto back = frame_header_from_c(full);
  // The bad byte at index 3 becomes the three bytes of U+FFFD, so 32 bytes in give 3 + 3 + 28 = 34
  // bytes out.
  EXPECT_EQ(back.frame_id, "zzz\xEF\xBF\xBD" + std::string(28, 'z'));
}

TEST(ArrayRelease, LeavesNullAndZeroAndAcceptsNull) {
  ToviHandSkeleton sk;
  std::memset(&sk, 0, sizeof sk);
  sk.joints = alloc_c_array<ToviSkeletonJoint>(3);
  sk.joints_count = 3;
  // The release resets both the pointer and the count, so the repeated call below finds nothing
  // left to free.
  free_hand_skeleton_joints(&sk);
  EXPECT_EQ(sk.joints, nullptr);
  EXPECT_EQ(sk.joints_count, 0u);
  free_hand_skeleton_joints(&sk);
  free_hand_skeleton_joints(nullptr);

  ToviHandJointAngles ha;
  std::memset(&ha, 0, sizeof ha);
  // The count must be cleared even when the pointer is null, or a reader could trust it and walk a
  // missing array.
  ha.fingers_count = 4;  // a count without an array
  free_hand_joint_angles_fingers(&ha);
  EXPECT_EQ(ha.fingers_count, 0u);
  free_hand_joint_angles_fingers(nullptr);

  ToviFingertipPoses fp;
  std::memset(&fp, 0, sizeof fp);
  fp.poses = alloc_c_array<ToviFingertipPose>(5);
  fp.poses_count = 5;
  free_fingertip_poses_array(&fp);
  EXPECT_EQ(fp.poses, nullptr);
  EXPECT_EQ(fp.poses_count, 0u);
}

}  // namespace
