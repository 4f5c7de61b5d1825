// The built-in description is generated once from the tables below; its layout is fixed: two spaces
// per nesting level, empty elements written " />", attributes in a fixed order.
#include "tovi_caliber/builtin_urdf.hpp"

#include "tovi_caliber/math.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

namespace tovi_caliber {

namespace {

// Holds what differs between fingers. prefix and short_name are not interchangeable: the coil link
// is "index_rx_coil", but its parent is "index_finger_tip". Poses are kept as text and written out
// verbatim, while bones are numbers because they get negated and halved.
struct FingerDesc {
  const char* prefix;  // link and chain joint prefix
  const char* short_name;
  const char* color;
  std::array<double, 3> bones;  // proximal, middle, distal (m)
  const char* meta_xyz;
  const char* meta_rpy;
};

// Row order matters: generate() treats row 0 as the thumb, and kPalm is matched to these rows by
// index.
constexpr std::array<FingerDesc, 5> kFingers{{
    {"thumb", "thumb", "0.8 0.2 0.2 1", {0.04, 0.034, 0.025}, "0.0400000000 0.0000000000 -0.0290000000",
     "0.0000000000 -0.0610865238 0.0000000000"},
    {"index_finger", "index", "0.2 0.8 0.2 1", {0.0441, 0.0228, 0.021}, "0.0250000000 -0.0004250474 -0.0760000000",
     "0.0000000000 0.0000000000 0.0000000000"},
    {"middle_finger", "middle", "0.2 0.2 0.8 1", {0.0455, 0.026, 0.0225},
     "0.0050000000 -0.0004322340 -0.0790000000", "0.0000000000 0.0000000000 0.0000000000"},
    {"ring_finger", "ring", "0.9 0.6 0.1 1", {0.0457, 0.026, 0.0218}, "-0.0130000000 -0.0004904035 -0.0700000000",
     "0.0000000000 0.0000000000 0.0000000000"},
    {"pinky", "pinky", "0.7 0.2 0.8 1", {0.033, 0.018, 0.021}, "-0.0330000000 -0.0005110676 -0.0620000000",
     "0.0000000000 0.0000000000 0.0000000000"},
}};

struct PalmDesc {
  const char* xyz;
  const char* rpy;
  const char* length;
};

// Each row draws the straight line from the wrist origin to the matching metacarpal: xyz is half
// of that finger's meta_xyz and length is its norm. For the thumb, (0.04, 0, -0.029) gives the
// midpoint (0.02, 0, -0.0145) and length 0.0494. Nothing computes this at run time, so a change to
// meta_xyz needs a matching change here.
constexpr std::array<PalmDesc, 5> kPalm{{
    {"0.0200000000 0.0000000000 -0.0145000000", "3.1415926536 0.9434881345 3.1415926536", "0.0494064773"},
    {"0.0125000000 -0.0002125237 -0.0380000000", "3.1359999830 0.3177933637 3.1066959231", "0.0800073788"},
    {"0.0025000000 -0.0002161170 -0.0395000000", "3.1361213917 0.0632058884 2.9689548475", "0.0791592498"},
    {"-0.0065000000 -0.0002452017 -0.0350000000", "3.1345870039 -0.1836179208 -3.0655367217", "0.0711985990"},
    {"-0.0165000000 -0.0002555338 -0.0310000000", "3.1333498145 -0.4891057153 -3.1085643437", "0.0702371781"},
}};

// Appends URDF text to out. Indentation is part of each string and nesting is not checked, so
// visuals must be written between link_start and link_end, and joints outside them. Names and
// attribute values are not escaped, so callers must pass text that is valid inside XML quotes.
class Writer {
 public:
  std::string out;

  void line(std::string_view s) {
    // The newline goes before each line except the first, so the finished text has none at its
    // end.
    if (!out.empty()) out += '\n';
    out += s;
  }

  // One visual: optional origin, one shape line, material with colour.
  void visual(const std::string& name, const char* xyz, const char* rpy, const std::string& shape,
              const std::string& material, const char* rgba) {
    line(fmt::format("    <visual name=\"{}\">", name));
    // A null xyz drops the origin, which URDF reads as the identity pose. If xyz is given, rpy
    // must be non-null too.
    if (xyz != nullptr) line(fmt::format("      <origin xyz=\"{}\" rpy=\"{}\" />", xyz, rpy));
    line("      <geometry>");
    line(fmt::format("        {}", shape));
    line("      </geometry>");
    line(fmt::format("      <material name=\"{}\">", material));
    line(fmt::format("        <color rgba=\"{}\" />", rgba));
    line("      </material>");
    line("    </visual>");
  }
  void visual(const std::string& name, const std::string& xyz, const std::string& rpy, const std::string& shape,
              const std::string& material, const char* rgba) {
    visual(name, xyz.c_str(), rpy.c_str(), shape, material, rgba);
  }

  void link_start(const std::string& name) { line(fmt::format("  <link name=\"{}\">", name)); }
  void link_end() { line("  </link>"); }

  void dot_link(const std::string& name, const char* rgba) {
    link_start(name);
    visual(name + "_dot", nullptr, nullptr, R"(<sphere radius="0.005" />)", name + "_mat", rgba);
    link_end();
  }

  // The bone runs from the link origin along -Z. A URDF cylinder is centred on its own origin, so
  // it is shifted by half the length: a 0.04 m bone has its centre at z = -0.02.
  void bone_link(const std::string& name, const char* rgba, double length) {
    link_start(name);
    visual(name + "_dot", nullptr, nullptr, R"(<sphere radius="0.005" />)", name + "_mat", rgba);
    const std::string len = numfmt::urdf10(length);
    visual(name + "_line", fmt::format("0.0000000000 0.0000000000 {}", numfmt::urdf10(-length / 2.0)),
           std::string("0.0000000000 0.0000000000 0.0000000000"),
           fmt::format(R"(<cylinder radius="0.0015" length="{}" />)", len), name + "_line_mat", rgba);
    link_end();
  }

  // A null rpy leaves the attribute out, which means no rotation. axis must be non-null for a
  // revolute joint and is ignored for a fixed one.
  void joint(const std::string& name, bool revolute, const std::string& parent, const std::string& child,
             const std::string& xyz, const char* rpy, const char* axis) {
    line(fmt::format("  <joint name=\"{}\" type=\"{}\">", name, revolute ? "revolute" : "fixed"));
    line(fmt::format("    <parent link=\"{}\" />", parent));
    line(fmt::format("    <child link=\"{}\" />", child));
    if (rpy != nullptr) {
      line(fmt::format("    <origin xyz=\"{}\" rpy=\"{}\" />", xyz, rpy));
    } else {
      line(fmt::format("    <origin xyz=\"{}\" />", xyz));
    }
    if (revolute) {
      line(fmt::format("    <axis xyz=\"{}\" />", axis));
      // Every revolute joint gets the same range of a half turn each way, so the text carries no
      // anatomical limits; the solvers in api/solve_ik.cpp receive theirs separately.
      line(R"(    <limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />)");
    }
    line("  </joint>");
  }
};

// Gives the far end of a bone in its own link frame, where the next joint sits: 0.04 m becomes z =
// -0.04.
std::string bone_xyz(double length) { return fmt::format("0.0000000000 0.0000000000 {}", numfmt::urdf10(-length)); }

std::string generate() {
  Writer w;
  w.out.reserve(40000);
  w.line("<?xml version='1.0' encoding='utf-8'?>");
  w.line(R"(<robot name="right_hand">)");

  w.link_start("emf_tx");
  w.visual("emf_tx_body", nullptr, nullptr, R"(<box size="0.020 0.005 0.021" />)", "emf_tx_mat",
           "0.82 0.47 0.47 0.85");
  w.link_end();
  // No joint has emf_tx as its child, so it is the root of the tree and the wrist hangs from it.
  w.joint("emf_tx_to_wrist", false, "emf_tx", "wrist", "0.0000000000 0.0300000000 0.0450000000",
          "0.0000000000 0.0000000000 0.0000000000", nullptr);
  w.link_start("wrist");
  w.visual("wrist_dot", nullptr, nullptr, R"(<sphere radius="0.007" />)", "wrist_mat", "0.5 0.5 0.5 1");
  // The palm lines are visuals of the wrist link only; they add no links or joints.
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string name = fmt::format("wrist_palm_{}", i);
    w.visual(name, kPalm[i].xyz, kPalm[i].rpy,
             fmt::format(R"(<cylinder radius="0.0015" length="{}" />)", kPalm[i].length), name + "_mat",
             kFingers[i].color);
  }
  w.link_end();

  for (std::size_t f = 0; f < 5; ++f) {
    const FingerDesc& d = kFingers[f];
    const std::string p = d.prefix;
    const auto& bones = d.bones;
    // Captures this iteration's locals by reference, so it must not outlive the loop body.
    const auto tip_link = [&](const std::string& name) {
      w.link_start(name);
      w.visual(name + "_dot", nullptr, nullptr, R"(<sphere radius="0.005" />)", name + "_mat", d.color);
      // The quarter turn about X points the box's thin 0.0006 side along the tip's Y axis, so the
      // nail lies flat on the -Y side of the finger.
      w.visual(p + "_nail", "0 -0.002 0", "-1.5707963268 0 0", R"(<box size="0.0056 0.009 0.0006" />)", "nail_mat",
               "0.94 0.82 0.75 0.9");
      w.link_end();
    };
    w.dot_link(p + "_metacarpal", d.color);
    w.joint(p + "_metacarpal_fixed", false, "wrist", p + "_metacarpal", d.meta_xyz, d.meta_rpy, nullptr);
    // The thumb gets five revolute joints and the other fingers four, the same counts that
    // api/solve_ik.cpp uses when it unpacks angles. Joints at "0 0 0" share one point, with a dot
    // link between them, so together they act as a single joint with several axes.
    if (f == 0) {
      w.dot_link("thumb_proximal_rot", d.color);
      // The fixed yaw of 0.785 rad means that at angle zero the thumb is already turned by 45
      // degrees about Z.
      w.joint("thumb_cmc_rot", true, "thumb_metacarpal", "thumb_proximal_rot", "0 0 0",
              "0.0000000000 0.0000000000 0.7853981634", "0 0 1");
      w.dot_link("thumb_proximal_abd", d.color);
      w.joint("thumb_cmc_flex", true, "thumb_proximal_rot", "thumb_proximal_abd", "0 0 0", nullptr, "1 0 0");
      w.bone_link("thumb_proximal", d.color, bones[0]);
      w.joint("thumb_cmc_abd", true, "thumb_proximal_abd", "thumb_proximal", "0 0 0", nullptr, "0 1 0");
      w.bone_link("thumb_middle", d.color, bones[1]);
      w.joint("thumb_mcp", true, "thumb_proximal", "thumb_middle", bone_xyz(bones[0]), nullptr, "1 0 0");
      w.bone_link("thumb_distal", d.color, bones[2]);
      w.joint("thumb_ip", true, "thumb_middle", "thumb_distal", bone_xyz(bones[1]), nullptr, "1 0 0");
    } else {
      w.dot_link(p + "_proximal_abd", d.color);
      // The child is named after the abduction joint that follows it, not after this flexion
      // joint.
      w.joint(p + "_mcp_flex", true, p + "_metacarpal", p + "_proximal_abd", "0 0 0", nullptr, "1 0 0");
      w.bone_link(p + "_proximal", d.color, bones[0]);
      w.joint(p + "_mcp_abd", true, p + "_proximal_abd", p + "_proximal", "0 0 0.0000000000", nullptr, "0 1 0");
      w.bone_link(p + "_middle", d.color, bones[1]);
      // The offset is the length of the parent bone, not of the link being attached.
      w.joint(p + "_pip", true, p + "_proximal", p + "_middle", bone_xyz(bones[0]), nullptr, "1 0 0");
      w.bone_link(p + "_distal", d.color, bones[2]);
      w.joint(p + "_dip", true, p + "_middle", p + "_distal", bone_xyz(bones[1]), nullptr, "1 0 0");
    }
    tip_link(p + "_tip");
    // Puts the tip at the end of the distal bone. With all angles at zero the middle finger's tip
    // is 0.0455 + 0.026 + 0.0225 = 0.094 m below its metacarpal along -Z.
    w.joint(p + "_tip_fixed", false, p + "_distal", p + "_tip", bone_xyz(bones[2]), nullptr, nullptr);
  }

  for (const FingerDesc& d : kFingers) {
    const std::string coil = std::string(d.short_name) + "_rx_coil";
    w.link_start(coil);
    // The quarter turn about X lays the coil's cylinder axis along the tip's Y axis.
    w.visual(coil + "_body", "0 0 0", "1.5707963268 0 0", R"(<cylinder radius="0.003" length="0.002" />)",
             coil + "_mat", "0.82 0.47 0.47 0.85");
    w.visual(coil + "_winding", "0 0 0", "1.5707963268 0 0", R"(<cylinder radius="0.002" length="0.0004" />)",
             "rx_coil_winding_mat", "0.67 0.33 0.33 1");
    w.link_end();
    // Sits 5 mm out on the nail side and, as bones run along -Z, 5 mm back from the tip.
    w.joint(coil + "_fixed", false, std::string(d.prefix) + "_tip", coil, "0.0000000000 -0.0050000000 0.0050000000",
            nullptr, nullptr);
  }

  for (const FingerDesc& d : kFingers) {
    for (int kind = 0; kind < 2; ++kind) {
      const std::string name = std::string(d.short_name) + (kind == 0 ? "_fingerpad_cp" : "_fingertip_cp");
      w.link_start(name);
      w.visual(name + "_dot", "0 0 0", "0 0 0", R"(<sphere radius="0.0030000000" />)", name + "_mat",
               kind == 0 ? "1 0.6 0 0.85" : "1 1 0 0.9");
      w.link_end();
      // The pad point lies 5 mm out on the side opposite the nail and 2 mm back from the tip; the
      // fingertip point lies 2 mm beyond the tip.
      w.joint(name + "_fixed", false, std::string(d.prefix) + "_tip", name,
              kind == 0 ? "0.0000000000 0.0050000000 0.0020000000" : "0.0000000000 0.0020000000 -0.0020000000",
              "0.0000000000 0.0000000000 0.0000000000", nullptr);
    }
  }

  w.line("</robot>");
  return w.out;
}

}  // namespace

// The text is built on the first call, and C++ guarantees that concurrent first calls build it
// once. The view refers to a static string, so it stays valid until static destruction at program
// exit.
std::string_view builtin_hand_urdf() {
  static const std::string text = generate();
  return text;
}

}  // namespace tovi_caliber
