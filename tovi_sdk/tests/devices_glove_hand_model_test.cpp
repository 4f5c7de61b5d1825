// Hand model resolution: the built-in models, the user/custom/built-in choice with its log
// texts, the per-store cache and its invalidation, and the offline variant.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <array>
#include "tovi_testing/start_together.hpp"
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tovi_core/log.hpp"
#include "tovi_core/urdf/urdf.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace tlog = tovi_core::log;
namespace hm = tovi_sdk::devices::tovi_glove::hand_model;
namespace urdf = tovi_core::urdf;
using hm::HandSide;
using tovi_sdk::params::kDeviceKindGlove;
using tovi_sdk::params::ParamValue;
using tovi_sdk::params::SdkParamStore;

// ---- built-in models ------------------------------------------------------------------------

constexpr const char* kDigitPrefix[5] = {"thumb", "index_finger", "middle_finger", "ring_finger", "pinky"};
// Coil and contact-point joints use these shorter names, so index, middle and ring differ from
// kDigitPrefix, while thumb and pinky are the same in both.
constexpr const char* kDigitShort[5] = {"thumb", "index", "middle", "ring", "pinky"};

// Builds the joint names in the order the model lists them: 8 for the thumb with the transmitter
// base, 4 x 6 for the fingers, 5 coils and 5 x 2 contact points, 47 in all. The thumb has its own
// list because its base has three joints and it has one joint fewer further out.
std::vector<std::string> expected_joint_order() {
  std::vector<std::string> j = {"emf_tx_base_fixed",    "thumb_metacarpal_fixed", "thumb_cmc_rot", "thumb_cmc_flex",
                                "thumb_cmc_abd",        "thumb_mcp",              "thumb_ip",      "thumb_tip_fixed"};
  // Starts at 1 because the thumb, entry 0, is already in the list.
  for (int d = 1; d < 5; ++d) {
    for (const char* s : {"_metacarpal_fixed", "_mcp_flex", "_mcp_abd", "_pip", "_dip", "_tip_fixed"})
      j.push_back(std::string(kDigitPrefix[d]) + s);
  }
  for (const char* d : kDigitShort) j.push_back(std::string(d) + "_rx_coil_fixed");
  for (const char* d : kDigitShort) {
    j.push_back(std::string(d) + "_fingerpad_cp_fixed");
    j.push_back(std::string(d) + "_fingertip_cp_fixed");
  }
  return j;
}

// The pointer refers into r.joints and is valid while that robot lives unchanged; null means that
// no joint has the name.
const urdf::Joint* find_joint(const urdf::Robot& r, std::string_view name) {
  for (const auto& j : r.joints)
    if (j.name == name) return &j;
  return nullptr;
}

// Expected joint origin in URDF terms: xyz in metres, rpy in radians.
struct OriginCase {
  const char* joint;
  std::array<double, 3> xyz;
  std::array<double, 3> rpy;
};

// The origins are a sample of each side's 47 joints, with the names of all joints checked
// separately.
struct SideCase {
  HandSide side;
  const char* robot;
  std::vector<OriginCase> origins;
};

// The two hands are not mirror images, so neither column can be derived from the other. The side
// offsets change sign, such as the thumb metacarpal's y of -0.00844 and 0.00844, but the lengths
// differ too: thumb_mcp lies at z -0.0385 on the left and -0.0350 on the right.
std::vector<SideCase> side_cases() {
  return {
      {HandSide::Left,
       "left_hand",
       {
           {"emf_tx_base_fixed", {0.0069324460, 0.0510058192, -0.0567050507}, {-0.2602074252, -0.1474555056, -0.0815365304}},
           {"thumb_metacarpal_fixed", {0.0154144103, -0.0084400000, -0.0305938970}, {0, 0, 0}},
           {"pinky_metacarpal_fixed", {-0.0343835002, 0.0022690000, -0.0787054086}, {0, 0, 0}},
           {"thumb_cmc_rot", {0, 0, 0}, {0, 0, 0}},
           {"thumb_mcp", {0, 0, -0.0385137384}, {0, 0, 0}},
           {"thumb_ip", {0, 0, -0.0404158043}, {0, 0, 0}},
           {"thumb_tip_fixed", {0, 0, -0.0363601122}, {0, 0, 0}},
           {"middle_finger_pip", {0, 0, -0.0486729513}, {0, 0, 0}},
           {"ring_finger_dip", {0, 0, -0.0261223687}, {0, 0, 0}},
           {"pinky_tip_fixed", {0, 0, -0.0266149415}, {0, 0, 0}},
           {"index_rx_coil_fixed", {0.0014917510, 0.0098011899, 0.0145551442}, {0.0735561040, 0.0634298407, 0.0571956742}},
           {"pinky_rx_coil_fixed", {-0.0048004467, 0.0056653846, 0.0198003419}, {0.0153226430, -0.0988814235, 0.2514235130}},
           {"ring_fingerpad_cp_fixed", {0, -0.005, 0.002}, {0, 0, 0}},
           {"thumb_fingertip_cp_fixed", {0, -0.002, -0.002}, {0, 0, 0}},
       }},
      {HandSide::Right,
       "right_hand",
       {
           {"emf_tx_base_fixed", {0.0019497655, -0.0480937577, -0.0545766063}, {0.3598447724, -0.2492104507, -0.0359838458}},
           {"thumb_metacarpal_fixed", {0.0138979397, 0.0084400000, -0.0275023792}, {0, 0, 0}},
           {"index_finger_metacarpal_fixed", {0.0294818362, -0.0058700000, -0.0812981878}, {0, 0, 0}},
           {"thumb_mcp", {0, 0, -0.0350238953}, {0, 0, 0}},
           {"index_finger_pip", {0, 0, -0.0392660243}, {0, 0, 0}},
           {"index_finger_dip", {0, 0, -0.0209718798}, {0, 0, 0}},
           {"index_finger_tip_fixed", {0, 0, -0.0237857863}, {0, 0, 0}},
           {"pinky_pip", {0, 0, -0.0317411199}, {0, 0, 0}},
           {"thumb_rx_coil_fixed", {0.0077885973, -0.0031370957, 0.0290527812}, {0.0722239547, 0.1149805704, -0.1499852606}},
           {"ring_rx_coil_fixed", {-0.0048000993, -0.0075653416, 0.0184253896}, {-0.0104240305, -0.2219512227, -0.1544782011}},
           {"pinky_fingerpad_cp_fixed", {0, 0.005, 0.002}, {0, 0, 0}},
           {"middle_fingertip_cp_fixed", {0, 0.002, -0.002}, {0, 0, 0}},
       }},
  };
}

TEST(BuiltInHandUrdf, KinematicTreeOfBothSides) {
  const auto order = expected_joint_order();
  ASSERT_EQ(order.size(), 47u);
  for (const auto& c : side_cases()) {
    SCOPED_TRACE(c.robot);
    std::string_view text = hm::builtin_hand_urdf(c.side);
    // The declaration has to be the very first characters, as XML allows no blank or line break
    // before it.
    EXPECT_EQ(text.substr(0, 5), "<?xml");
    auto robot = urdf::parse_urdf(text);
    ASSERT_TRUE(robot) << robot.error();
    EXPECT_EQ(robot->name, c.robot);
    // One more than the joints: in a tree each link except the root is the child of exactly one
    // joint.
    EXPECT_EQ(robot->links.size(), 48u);
    ASSERT_EQ(robot->joints.size(), 47u);
    auto root = urdf::find_root(*robot);
    ASSERT_TRUE(root) << root.error();
    // find_root returns an index into links, not a link.
    EXPECT_EQ(robot->links[*root].name, "wrist");

    std::vector<std::string> names;
    std::size_t movable = 0;
    for (const auto& j : robot->joints) {
      names.push_back(j.name);
      // A fixed joint must carry no limit, and the checks after this branch apply to movable
      // joints alone.
      if (j.type == urdf::JointType::Fixed) {
        EXPECT_FALSE(j.limit) << j.name;
        continue;
      }
      ++movable;
      EXPECT_EQ(j.type, urdf::JointType::Revolute) << j.name;
      ASSERT_TRUE(j.limit) << j.name;
      // Compared exactly with the ten-decimal value written in the model. The full-precision
      // constant for pi is a different double and would fail here.
      EXPECT_EQ(j.limit->lower, -3.1415926536) << j.name;
      EXPECT_EQ(j.limit->upper, 3.1415926536) << j.name;
      EXPECT_EQ(j.limit->effort, 1.0) << j.name;
      EXPECT_EQ(j.limit->velocity, 1.0) << j.name;
      // The axis follows from the name: z for thumb_cmc_rot, y for names ending in "_abd", x for
      // everything else. So "pinky_mcp_abd" turns about y and "pinky_mcp_flex" about x.
      std::array<double, 3> axis = j.name == "thumb_cmc_rot"                                  ? std::array<double, 3>{0, 0, 1}
                                   : j.name.ends_with("_abd")                                 ? std::array<double, 3>{0, 1, 0}
                                                                                              : std::array<double, 3>{1, 0, 0};
      EXPECT_EQ(j.axis, axis) << j.name;
    }
    // Five for the thumb (three at its base, then mcp and ip) and four for each finger (two at the
    // mcp, then pip and dip): 5 + 4 x 4 = 21.
    EXPECT_EQ(movable, 21u);
    // Compares the order as well as the names, so moving a joint within the model fails here even
    // when the tree stays the same.
    EXPECT_EQ(names, order);

    for (const auto& o : c.origins) {
      const auto* j = find_joint(*robot, o.joint);
      ASSERT_NE(j, nullptr) << o.joint;
      // Exact equality works as long as the parser turns the decimal text into the same double as
      // the literal in the table; a parser that goes through float would fail.
      EXPECT_EQ(j->origin.xyz, o.xyz) << o.joint;
      EXPECT_EQ(j->origin.rpy, o.rpy) << o.joint;
    }

    // Where the chains hang.
    const struct {
      const char* joint;
      const char* parent;
      const char* child;
    } edges[] = {
        {"emf_tx_base_fixed", "wrist", "emf_tx_base"},
        {"thumb_cmc_flex", "thumb_proximal_rot", "thumb_proximal_abd"},
        {"thumb_cmc_abd", "thumb_proximal_abd", "thumb_proximal"},
        {"thumb_ip", "thumb_middle", "thumb_distal"},
        {"index_finger_mcp_flex", "index_finger_metacarpal", "index_finger_proximal_abd"},
        {"pinky_metacarpal_fixed", "wrist", "pinky_metacarpal"},
        {"pinky_dip", "pinky_middle", "pinky_distal"},
        {"index_rx_coil_fixed", "index_finger_tip", "index_rx_coil"},
        {"pinky_rx_coil_fixed", "pinky_tip", "pinky_rx_coil"},
        {"thumb_fingerpad_cp_fixed", "thumb_tip", "thumb_fingerpad_cp"},
        {"ring_fingertip_cp_fixed", "ring_finger_tip", "ring_fingertip_cp"},
    };
    // A joint with several axes is built as a chain of single-axis joints with links in between,
    // as thumb_cmc_flex and thumb_cmc_abd show: the child of the first is the parent of the
    // second. Coils and contact points hang on the tip link, so they move with the whole digit.
    for (const auto& e : edges) {
      const auto* j = find_joint(*robot, e.joint);
      ASSERT_NE(j, nullptr) << e.joint;
      EXPECT_EQ(j->parent, e.parent) << e.joint;
      EXPECT_EQ(j->child, e.child) << e.joint;
    }
  }
}

// ---- resolution ---------------------------------------------------------------------------

class Collect final : public tlog::Sink {
 public:
  // Accepts everything here; the choice by target is made in log().
  bool enabled(const tlog::Metadata&) const override { return true; }
  void log(const tlog::Record& r) override {
    // Drops the lines of other modules, so the tests can compare the complete list of lines and
    // still pass when unrelated code logs something.
    if (r.target != hm::kLogTarget) return;
    // Records can arrive from several threads at once, as in the test with concurrent callers.
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::format("{} {}", tlog::level_label(r.level), r.message));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Hands over the lines and leaves the list empty, so each call gives just what was logged
    // since the previous one. An expected list therefore also proves that nothing else was logged
    // in between.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

void put(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  // Binary mode keeps line ends as they are given; the tests compare the loaded text with the
  // written string character by character. The stream closes when the function returns, so the
  // file is complete before any model is loaded.
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// A minimal model that parses, with a tag as robot name. The tag tells which of several files was
// loaded.
std::string model_text(std::string_view tag) {
  return fmt::format("<?xml version=\"1.0\"?>\n<robot name=\"{}\"><link name=\"wrist\"/></robot>\n", tag);
}

// Each test gets its own temporary home and log sink. home_ is a member, so it exists before
// SetUp() and before any store or path is made. named_store() and models() default to the same
// user, so files put under models() are the ones that store's user owns.
class HandModel : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<Collect>();
    // Takes effect at Trace level, so lines of low levels are caught too and an unexpected one
    // makes a comparison fail.
    scoped_.emplace(sink_, tlog::LogLevel::Trace);
  }
  // Removes the sink before the members are destroyed, so no later record reaches it through this
  // registration.
  void TearDown() override { scoped_.reset(); }

  std::shared_ptr<SdkParamStore> named_store(const std::string& user = "u_a") {
    return SdkParamStore::new_empty("GL1", kDeviceKindGlove, user);
  }
  fs::path models(const std::string& user = "u_a") { return *tovi_sdk::users::user_models_dir(user); }
  fs::path custom_dir() { return home_.path() / "custom"; }
  std::vector<std::string> logs() { return sink_->take(); }
  static std::string content(const SdkParamStore& s) { return s.get_string("hand_model_content").value_or(""); }

  tovi_testing::TempHome home_;
  std::shared_ptr<Collect> sink_;
  std::optional<tlog::ScopedSink> scoped_;
};

TEST_F(HandModel, DefaultUserAlwaysGetsTheBuiltInModel) {
  // Files that a named user would get are all there, even a custom path in the persisted layer.
  put(models("") / "left_hand.urdf", model_text("default_user_file"));
  put(custom_dir() / "mine_left.urdf", model_text("custom_file"));
  toml::table persisted;
  persisted.insert_or_assign("calibration", toml::table{{"hand_model_path", (custom_dir() / "mine_left.urdf").string()}});
  auto store = std::make_shared<SdkParamStore>("GL1", kDeviceKindGlove, std::string(""), persisted, false);

  // Neither file put above is chosen, and the log shows that no load was even tried.
  auto urdf = hm::cached_hand_urdf(*store, HandSide::Left);
  EXPECT_EQ(*urdf, hm::builtin_hand_urdf(HandSide::Left));
  EXPECT_EQ(logs(), (std::vector<std::string>{"INFO online hand_model: default SDK user uses built-in default URDF",
                                              "INFO hand_model: using built-in LEFT hand URDF"}));
  EXPECT_EQ(content(*store), hm::builtin_hand_urdf(HandSide::Left));
  EXPECT_EQ(hm::hand_urdf_text(*store, HandSide::Left), *urdf);
  EXPECT_TRUE(logs().empty());  // cached: nothing resolved again

  // The resolver returns nothing when the built-in model applies and leaves it to the caller to
  // supply the text. That is why the "using built-in" line, logged by cached_hand_urdf(), does not
  // appear here.
  EXPECT_FALSE(hm::resolve_hand_model_urdf(*store, HandSide::Right, "", false));
  EXPECT_EQ(logs(), std::vector<std::string>{"INFO online hand_model: default SDK user uses built-in default URDF"});
}

TEST_F(HandModel, UnboundStoreGetsTheBuiltInModel) {
  // No user at all is a different case from the default user: the text is the same built-in one,
  // but the log has a warning instead of an info line.
  auto store = SdkParamStore::new_empty("GL1", kDeviceKindGlove, std::nullopt);
  auto urdf = hm::cached_hand_urdf(*store, HandSide::Right);
  EXPECT_EQ(*urdf, hm::builtin_hand_urdf(HandSide::Right));
  EXPECT_EQ(logs(),
            (std::vector<std::string>{
                "WARN online hand_model: SDK user unavailable (store unbound); using built-in default URDF",
                "INFO hand_model: using built-in RIGHT hand URDF"}));
}

TEST_F(HandModel, NamedUserModelPerSideAndMissingFile) {
  const fs::path right = models() / "right_hand.urdf";
  put(right, model_text("user_right"));
  auto store = named_store();

  auto r = hm::cached_hand_urdf(*store, HandSide::Right);
  EXPECT_EQ(*r, model_text("user_right"));
  EXPECT_EQ(content(*store), model_text("user_right"));
  EXPECT_EQ(logs(), std::vector<std::string>{
                        fmt::format("INFO online hand_model: loading user hand model from {}", right.string())});

  // No left file: the existence test fails quietly, no read is attempted.
  auto l = hm::cached_hand_urdf(*store, HandSide::Left);
  EXPECT_EQ(*l, hm::builtin_hand_urdf(HandSide::Left));
  EXPECT_EQ(logs(), std::vector<std::string>{"INFO hand_model: using built-in LEFT hand URDF"});
  EXPECT_EQ(content(*store), hm::builtin_hand_urdf(HandSide::Left));  // the last one loaded

  // The right slot is untouched by the left load, and the same shared text comes back.
  EXPECT_EQ(hm::cached_hand_urdf(*store, HandSide::Right).get(), r.get());

  // Resolving goes past the cache: the right slot is already filled, yet the file is loaded and
  // logged again, this time with the caller's own label in the line.
  auto src = hm::resolve_hand_model_urdf(*store, HandSide::Right, "probe", false);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->urdf, model_text("user_right"));
  EXPECT_EQ(src->path, right);
  EXPECT_TRUE(src->from_user_data);
  EXPECT_EQ(logs(), std::vector<std::string>{
                        fmt::format("INFO probe hand_model: loading user hand model from {}", right.string())});
}

// One row per custom-path case, for side Right. The user's own right_hand.urdf exists unless
// the row says otherwise.
struct CustomCase {
  const char* name;
  std::string custom;        // calibration.hand_model_path
  bool user_right_file;      // models/right_hand.urdf exists
  std::string want;          // model_text tag, or "builtin"
  // The full list in order, so a row also fails on an extra line.
  std::vector<std::string> want_logs;
};

#ifndef _WIN32  // POSIX only
TEST_F(HandModel, CustomPathCases) {
  const fs::path own_right = models() / "right_hand.urdf";
  const fs::path dir = custom_dir();
  put(dir / "LEFT_glove.urdf", model_text("left_glove"));
  // Contains both side words, so neither can mark it as the wrong hand.
  put(dir / "left_right_model.urdf", model_text("left_right"));
  put(dir / "plain.urdf", model_text("plain"));
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so the file has to be turned down while
  // decoding, before parsing.
  put(dir / "bad_utf8.urdf", "<robot name=\"\xff\xfe\"/>");
  put(dir / "notes.urdf", "user=alice\npassword=hunter2\n");
  put(dir / "page.urdf", "<html><body/></html>");
  // The filler alone is 4 x 1024 x 1024 = 4194304 bytes, exactly the limit, and the text around it
  // takes the file over. It sits in a comment after the root element, so the XML stays well formed
  // and the size is the one reason to refuse it.
  put(dir / "huge.urdf", model_text("huge") + "<!--" + std::string(4 * 1024 * 1024, 'x') + "-->");
  fs::create_directories(dir / "a_directory.urdf");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. If the
  // file type were not checked first, the test would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo.urdf").c_str(), 0600), 0);
  put(models() / "left_hand.urdf", model_text("own_left"));
  // Its name has no side word. It shows that a *_hand.urdf file in the user's own models folder
  // leads to the model of the requested side, whatever that file holds.
  put(models() / "my_hand.urdf", model_text("own_other"));

  const std::string loading_own = fmt::format("INFO online hand_model: loading user hand model from {}", own_right.string());
  auto loading_custom = [](const fs::path& p) {
    return fmt::format("INFO online hand_model: loading custom hand_model_path from {}", p.string());
  };
  auto failed_custom = [](const fs::path& p, std::string_view err) {
    return fmt::format("WARN online hand_model: failed to read custom hand_model_path ({}), trying fallback: {}",
                       p.string(), err);
  };
  const std::string builtin_info = "INFO hand_model: using built-in RIGHT hand URDF";
  // Takes the expected message from the parser itself, so the table does not have to repeat its
  // wording. The file given must fail to parse, since error() is read without a check.
  auto parse_error = [&](const char* file) {
    std::ifstream in(dir / file);
    return urdf::parse_urdf(std::string(std::istreambuf_iterator<char>(in), {})).error();
  };

  // The rows follow one order of decisions. A blank path counts as unset, and a *_hand.urdf path
  // in the user's own models folder leads to that user's file for the requested side. Other paths
  // are checked for the opposite side's word and then read. Once such a path is refused or fails,
  // the result is the built-in model, even in rows where right_hand.urdf exists.
  const std::vector<CustomCase> cases = {
      {"blank counts as unset", "   ", true, "user_right", {loading_own}},
      {"padded path is trimmed", "  " + (dir / "plain.urdf").string() + "\t", true, "plain",
       {loading_custom(dir / "plain.urdf")}},
      {"own left model for Right uses own right", (models() / "left_hand.urdf").string(), true, "user_right",
       {loading_own}},
      {"own left model, no own right file", (models() / "left_hand.urdf").string(), false, "builtin", {builtin_info}},
      {"own *_hand.urdf file for Right uses own right", (models() / "my_hand.urdf").string(), true, "user_right",
       {loading_own}},
      {"LEFT in the name is the opposite hand", (dir / "LEFT_glove.urdf").string(), true, "builtin",
       {fmt::format("WARN online hand_model: hand_side=Right but selected URDF path looks like opposite hand ({}), "
                    "ignoring it",
                    (dir / "LEFT_glove.urdf").string()),
        builtin_info}},
      {"both words are accepted", (dir / "left_right_model.urdf").string(), true, "left_right",
       {loading_custom(dir / "left_right_model.urdf")}},
      {"missing file", (dir / "nope.urdf").string(), true, "builtin",
       {loading_custom(dir / "nope.urdf"), failed_custom(dir / "nope.urdf", "No such file or directory (os error 2)"),
        builtin_info}},
      {"unreadable file, own model not tried", (dir / "a_directory.urdf").string(), true, "builtin",
       {loading_custom(dir / "a_directory.urdf"),
        failed_custom(dir / "a_directory.urdf", "Is a directory (os error 21)"), builtin_info}},
      {"a FIFO is not read (and does not block)", (dir / "fifo.urdf").string(), true, "builtin",
       {loading_custom(dir / "fifo.urdf"), failed_custom(dir / "fifo.urdf", "not a regular file"), builtin_info}},
      {"invalid UTF-8", (dir / "bad_utf8.urdf").string(), true, "builtin",
       {loading_custom(dir / "bad_utf8.urdf"),
        failed_custom(dir / "bad_utf8.urdf", "stream did not contain valid UTF-8"), builtin_info}},
      {"any other text is not taken (nor shown as content)", (dir / "notes.urdf").string(), true, "builtin",
       {loading_custom(dir / "notes.urdf"), failed_custom(dir / "notes.urdf", "not a URDF: " + parse_error("notes.urdf")),
        builtin_info}},
      {"XML without a robot root", (dir / "page.urdf").string(), true, "builtin",
       {loading_custom(dir / "page.urdf"), failed_custom(dir / "page.urdf", "not a URDF: no <robot> element"),
        builtin_info}},
      {"more than 4 MiB", (dir / "huge.urdf").string(), true, "builtin",
       {loading_custom(dir / "huge.urdf"), failed_custom(dir / "huge.urdf", "file larger than 4194304 bytes"),
        builtin_info}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row may have left; removing a file that is not there is no error.
    fs::remove(own_right);
    if (c.user_right_file) put(own_right, model_text("user_right"));
    // A new store for each row starts with empty slots; with a shared one, a row could be answered
    // from an earlier load.
    auto store = named_store();
    ASSERT_TRUE(store->set("calibration.hand_model_path", ParamValue::text(c.custom)));
    // Throws away lines logged while the row was being set up.
    logs();
    auto urdf = hm::cached_hand_urdf(*store, HandSide::Right);
    if (c.want == "builtin") {
      EXPECT_EQ(*urdf, hm::builtin_hand_urdf(HandSide::Right));
    } else {
      EXPECT_EQ(*urdf, model_text(c.want));
    }
    // Holds for both outcomes: hand_model_content is written with the built-in text as well as
    // with a loaded file.
    EXPECT_EQ(content(*store), *urdf);
    EXPECT_EQ(logs(), c.want_logs);
  }
}
#endif

TEST_F(HandModel, LeftSideCheckMirrorsTheRightOne) {
  const fs::path dir = custom_dir();
  put(dir / "Right.urdf", model_text("r"));
  put(dir / "left_or_right.urdf", model_text("lr"));
  auto store = named_store();
  ASSERT_TRUE(store->set("calibration.hand_model_path", ParamValue::text((dir / "Right.urdf").string())));
  // The file name has a capital R, so this also shows that the side word is matched without regard
  // to case. The refused path gives no result, and the warning is the only line logged.
  EXPECT_FALSE(hm::resolve_hand_model_urdf(*store, HandSide::Left, "x", false));
  EXPECT_EQ(logs(), std::vector<std::string>{fmt::format(
                        "WARN x hand_model: hand_side=Left but selected URDF path looks like opposite hand ({}), "
                        "ignoring it",
                        (dir / "Right.urdf").string())});
  ASSERT_TRUE(store->set("calibration.hand_model_path", ParamValue::text((dir / "left_or_right.urdf").string())));
  // The last argument is false, so the resolved text is returned without being stored in the
  // parameters, as the final check of this test confirms.
  auto src = hm::resolve_hand_model_urdf(*store, HandSide::Left, "x", false);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->urdf, model_text("lr"));
  EXPECT_FALSE(store->get("hand_model_content"));  // write content not set
}

TEST_F(HandModel, InvalidationRaisesTheGenerationAndReadsAgain) {
  const fs::path dir = custom_dir();
  put(dir / "a.urdf", model_text("a1"));
  auto store = named_store();
  EXPECT_EQ(hm::hand_urdf_generation(*store), 0u);
  ASSERT_TRUE(store->set("calibration.hand_model_path", ParamValue::text((dir / "a.urdf").string())));
  // Setting the path raises the generation even though nothing has been cached yet.
  EXPECT_EQ(hm::hand_urdf_generation(*store), 1u);

  EXPECT_EQ(*hm::cached_hand_urdf(*store, HandSide::Right), model_text("a1"));
  put(dir / "a.urdf", model_text("a2"));
  EXPECT_EQ(*hm::cached_hand_urdf(*store, HandSide::Right), model_text("a1"));  // cached, not read again

  // 1: setting the path, even to the same value.
  ASSERT_TRUE(store->set("calibration.hand_model_path", ParamValue::text((dir / "a.urdf").string())));
  EXPECT_EQ(hm::hand_urdf_generation(*store), 2u);
  // Looking at a slot does not fill it, so this sees the empty state that the next call then loads
  // into.
  EXPECT_EQ(hm::hand_urdf_slot(*store, HandSide::Right).urdf, nullptr);
  EXPECT_EQ(*hm::cached_hand_urdf(*store, HandSide::Right), model_text("a2"));

  // 1: removing it; the user has no model, so the built-in one.
  EXPECT_TRUE(store->remove("calibration.hand_model_path"));
  EXPECT_EQ(hm::hand_urdf_generation(*store), 3u);
  EXPECT_EQ(*hm::cached_hand_urdf(*store, HandSide::Right), hm::builtin_hand_urdf(HandSide::Right));
  // The return value tells whether a key was really there, and the generation follows it: it stays
  // at 3.
  EXPECT_FALSE(store->remove("calibration.hand_model_path"));  // nothing removed, nothing invalidated
  EXPECT_EQ(hm::hand_urdf_generation(*store), 3u);

  // 2: rebinding to another user empties both slots.
  put(models("u_b") / "right_hand.urdf", model_text("b_right"));
  (void)hm::cached_hand_urdf(*store, HandSide::Left);
  // The slots belong to the store but the text in them came from the old user, so without this
  // invalidation the new user would be given the previous user's hand.
  store->rebind_user("u_b", {});
  EXPECT_EQ(hm::hand_urdf_generation(*store), 4u);
  EXPECT_EQ(hm::hand_urdf_slot(*store, HandSide::Left).urdf, nullptr);
  EXPECT_EQ(*hm::cached_hand_urdf(*store, HandSide::Right), model_text("b_right"));

  // A new model file becomes visible only after an explicit invalidation.
  put(models("u_b") / "right_hand.urdf", model_text("b_right2"));
  EXPECT_EQ(*hm::cached_hand_urdf(*store, HandSide::Right), model_text("b_right"));
  hm::invalidate_hand_urdf_cache(*store);
  EXPECT_EQ(hm::hand_urdf_generation(*store), 5u);
  EXPECT_EQ(*hm::cached_hand_urdf(*store, HandSide::Right), model_text("b_right2"));

  // Setting other keys, hand_model_content included, leaves the cache alone.
  ASSERT_TRUE(store->set("imu_mount.meta", ParamValue::text("{}")));
  // The load just above also wrote hand_model_content, so a generation still at 5 covers that
  // write as well as the key set here. If that write invalidated the cache, each load would empty
  // the slot it fills.
  EXPECT_EQ(hm::hand_urdf_generation(*store), 5u);
}

TEST_F(HandModel, DefaultHandUrdfForOfflineUse) {
  const fs::path dir = custom_dir();
  put(dir / "explicit.urdf", model_text("explicit"));
  put(models() / "left_hand.urdf", model_text("own_left"));
  auto store = named_store();

  // An explicit path goes ahead of the user's own model and logs nothing.
  auto e = hm::default_hand_urdf(*store, HandSide::Right, (dir / "explicit.urdf").string());
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->urdf, model_text("explicit"));  // no side check for an explicit path
  EXPECT_EQ(e->path, dir / "explicit.urdf");
  EXPECT_EQ(e->origin, hm::HandUrdfOrigin::Explicit);
  EXPECT_TRUE(logs().empty());

  auto missing = hm::default_hand_urdf(*store, HandSide::Left, (dir / "gone.urdf").string());
  // Unlike a custom path from the parameters, an explicit path that cannot be read is an error for
  // the caller: there is no fallback, although this user does have a left model.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, tovi_sdk::SdkErrorKind::Internal);
  // text holds the bare message; to_string() puts the kind in front of it, as the next check
  // shows.
  EXPECT_EQ(missing.error().text, fmt::format("failed to read explicit urdf_path ({}): No such file or directory (os error 2)",
                                              (dir / "gone.urdf").string()));
  EXPECT_EQ(missing.error().to_string(),
            fmt::format("Internal error: failed to read explicit urdf_path ({}): No such file or directory (os error 2)",
                        (dir / "gone.urdf").string()));

  // Without an explicit path the normal choice is made, with "offline" as the label in the log.
  auto resolved = hm::default_hand_urdf(*store, HandSide::Left, std::nullopt);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved->urdf, model_text("own_left"));
  EXPECT_EQ(resolved->path, models() / "left_hand.urdf");
  EXPECT_EQ(resolved->origin, hm::HandUrdfOrigin::Resolved);
  EXPECT_EQ(logs(), std::vector<std::string>{fmt::format("INFO offline hand_model: loading user hand model from {}",
                                                         (models() / "left_hand.urdf").string())});

  auto builtin = hm::default_hand_urdf(*store, HandSide::Right, std::nullopt);
  ASSERT_TRUE(builtin);
  EXPECT_EQ(*builtin->urdf, hm::builtin_hand_urdf(HandSide::Right));
  // A built-in model has no file, so path is empty and origin tells the cases apart.
  EXPECT_FALSE(builtin->path);
  EXPECT_EQ(builtin->origin, hm::HandUrdfOrigin::BuiltIn);
  // Logged as a warning with the serial number here, where the cached variant logs an info line
  // without it.
  EXPECT_EQ(logs(), std::vector<std::string>{"WARN offline hand_model: SN=GL1 using built-in default URDF for Right"});

  // Neither the cache nor hand_model_content was touched.
  EXPECT_EQ(hm::hand_urdf_slot(*store, HandSide::Left).urdf, nullptr);
  EXPECT_EQ(hm::hand_urdf_slot(*store, HandSide::Right).urdf, nullptr);
  EXPECT_FALSE(store->get("hand_model_content"));
  // Still 0, so the offline variant can be used next to a running consumer of the cache without
  // making it load again.
  EXPECT_EQ(hm::hand_urdf_generation(*store), 0u);
}

TEST_F(HandModel, ConcurrentFirstCallersShareOneText) {
  put(models() / "right_hand.urdf", model_text("user_right"));
  constexpr int kThreads = 8;
  // Each round uses a new store, so the slots are empty again and the threads race for the first
  // load 20 times.
  for (int round = 0; round < 20; ++round) {
    auto store = named_store();
    tovi_testing::StartTogether start(kThreads);
    std::vector<hm::HandUrdfText> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it. Everything else is captured
      // by reference and outlives the threads, which are joined within the round.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Odd threads ask for the right hand and even ones for the left, four each. Every thread
        // writes its own element of a vector that does not grow, so no lock is needed.
        got[static_cast<std::size_t>(t)] = hm::cached_hand_urdf(*store, t % 2 ? HandSide::Right : HandSide::Left);
      });
    }
    for (auto& th : threads) th.join();
    // Compares addresses, not text: eight separate copies with equal content would be a failure.
    // got keeps every returned text alive, so two different texts cannot share an address.
    std::set<const std::string*> left, right;
    for (int t = 0; t < kThreads; ++t) (t % 2 ? right : left).insert(got[static_cast<std::size_t>(t)].get());
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(right.size(), 1u);
    EXPECT_EQ(**right.begin(), model_text("user_right"));
    EXPECT_EQ(**left.begin(), hm::builtin_hand_urdf(HandSide::Left));
    // The text the callers hold is the one in the slot, so later callers get it too.
    EXPECT_EQ(hm::hand_urdf_slot(*store, HandSide::Right).urdf.get(), *right.begin());
  }
}

TEST(HandUrdfCache, FirstWriterWinsAndNoTextOutlivesAnInvalidation) {
  tovi_testing::TempHome home;
  auto store = SdkParamStore::new_empty("GL1", kDeviceKindGlove, std::string("u_a"));
  auto a = std::make_shared<const std::string>("a");
  auto b = std::make_shared<const std::string>("b");

  // The generation read together with the slot has to be passed on to the fill. It ties the text
  // to the state in which it was resolved.
  auto seen = hm::hand_urdf_slot(*store, HandSide::Left);
  EXPECT_EQ(seen.urdf, nullptr);
  EXPECT_EQ(hm::fill_hand_urdf_slot(*store, HandSide::Left, a, seen.generation), a);
  // The caller gets a back instead of its own b, and this is how threads that load at the same
  // time end up with one shared text.
  EXPECT_EQ(hm::fill_hand_urdf_slot(*store, HandSide::Left, b, seen.generation), a);  // first writer wins
  EXPECT_EQ(hm::hand_urdf_slot(*store, HandSide::Left).urdf, a);
  EXPECT_EQ(hm::hand_urdf_slot(*store, HandSide::Right).urdf, nullptr);

  // A text resolved before an invalidation is returned to its caller but not cached.
  seen = hm::hand_urdf_slot(*store, HandSide::Right);
  // Stands for an invalidation that comes while another caller is still resolving: the generation
  // in seen is now one behind.
  store->invalidate_hand_urdf_cache();
  EXPECT_EQ(store->hand_urdf_generation(), seen.generation + 1);
  EXPECT_EQ(hm::hand_urdf_slot(*store, HandSide::Left).urdf, nullptr);
  // The slot is empty, so first-writer-wins alone would store b. The outdated generation is what
  // keeps it out, and the next caller resolves again.
  EXPECT_EQ(hm::fill_hand_urdf_slot(*store, HandSide::Right, b, seen.generation), b);
  EXPECT_EQ(hm::hand_urdf_slot(*store, HandSide::Right).urdf, nullptr);
}

// The cache lives with its store: another store (even of the same device) has its own, and a
// dropped store releases its texts.
TEST(HandUrdfCache, BelongsToItsStore) {
  tovi_testing::TempHome home;
  auto one = SdkParamStore::new_empty("GL1", kDeviceKindGlove, std::string("u_a"));
  // Same serial number, kind and user as the first, so a cache keyed by any of these instead of by
  // the store would return a for both.
  auto two = SdkParamStore::new_empty("GL1", kDeviceKindGlove, std::string("u_a"));
  auto a = std::make_shared<const std::string>("a");
  // Watches the text without owning it, so it does not keep the text alive.
  std::weak_ptr<const std::string> watch = a;
  EXPECT_EQ(hm::fill_hand_urdf_slot(*one, HandSide::Left, a, hm::hand_urdf_slot(*one, HandSide::Left).generation), a);
  EXPECT_EQ(hm::hand_urdf_slot(*two, HandSide::Left).urdf, nullptr);
  // Drops the test's own reference; from here on the store's slot is what keeps the text alive, as
  // the next check shows.
  a.reset();
  EXPECT_FALSE(watch.expired());
  // This is the last reference to the store, so it is destroyed here, and its slots with it. A
  // cache held outside the store would keep the text and fail the check that follows.
  one.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
