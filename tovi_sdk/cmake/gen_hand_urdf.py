#!/usr/bin/env python3
"""Writes the two built-in hand models (left_hand.urdf, right_hand.urdf) and a C++ source
that embeds them, from the kinematic tables below.

    gen_hand_urdf.py <output dir>

Outputs: <dir>/left_hand.urdf, <dir>/right_hand.urdf, <dir>/src/hand_urdf_data.cpp.
Only the kinematic data (joints, links, origins, axes, limits) is relied on by the SDK; the
visual elements are for display only.
"""

import math
import os
import sys

# Digits in finger order: (short name used by the coil and contact-point frames,
# prefix of the chain's links and joints).
DIGITS = [
    ("thumb", "thumb"),
    ("index", "index_finger"),
    ("middle", "middle_finger"),
    ("ring", "ring_finger"),
    ("pinky", "pinky"),
]

COLOURS = {
    "thumb": "0.8 0.2 0.2 1",
    "index": "0.2 0.8 0.2 1",
    "middle": "0.2 0.2 0.8 1",
    "ring": "0.9 0.6 0.1 1",
    "pinky": "0.7 0.2 0.8 1",
}

LIMIT = 'lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0"'

# Segment lengths L1, L2, L3 in metres, per side and digit.
LENGTHS = {
    "left": {
        "thumb": ("0.0385137384", "0.0404158043", "0.0363601122"),
        "index": ("0.0423635892", "0.0218157757", "0.0243329224"),
        "middle": ("0.0486729513", "0.0272253054", "0.0284878643"),
        "ring": ("0.0458190128", "0.0261223687", "0.0281405166"),
        "pinky": ("0.0340362668", "0.0194690078", "0.0266149415"),
    },
    "right": {
        "thumb": ("0.0350238953", "0.0350053132", "0.0312296438"),
        "index": ("0.0392660243", "0.0209718798", "0.0237857863"),
        "middle": ("0.0451550463", "0.0258925348", "0.0266684770"),
        "ring": ("0.0452904925", "0.0249325339", "0.0257522269"),
        "pinky": ("0.0317411199", "0.0184976730", "0.0249243237"),
    },
}

# Metacarpal joint origins (xyz; no rotation), per side and digit.
METACARPALS = {
    "left": {
        "thumb": ("0.0154144103", "-0.0084400000", "-0.0305938970"),
        "index": ("0.0306551773", "0.0058700000", "-0.0854718242"),
        "middle": ("0.0078598463", "0.0104600000", "-0.0925726263"),
        "ring": ("-0.0149444207", "0.0076650000", "-0.0868296933"),
        "pinky": ("-0.0343835002", "0.0022690000", "-0.0787054086"),
    },
    "right": {
        "thumb": ("0.0138979397", "0.0084400000", "-0.0275023792"),
        "index": ("0.0294818362", "-0.0058700000", "-0.0812981878"),
        "middle": ("0.0072805241", "-0.0104600000", "-0.0859421546"),
        "ring": ("-0.0119978083", "-0.0076650000", "-0.0840579042"),
        "pinky": ("-0.0336471041", "-0.0022690000", "-0.0737075505"),
    },
}

# EMF transmitter base origin (xyz, rpy), per side.
EMF_TX = {
    "left": (("0.0069324460", "0.0510058192", "-0.0567050507"), ("-0.2602074252", "-0.1474555056", "-0.0815365304")),
    "right": (("0.0019497655", "-0.0480937577", "-0.0545766063"), ("0.3598447724", "-0.2492104507", "-0.0359838458")),
}

# Receiver-coil origins on the digit's tip link (xyz, rpy), per side and digit.
RX_COILS = {
    "left": {
        "thumb": (("0.0096016093", "0.0027621713", "0.0284847884"), ("-0.0308537729", "0.2863795528", "0.0689333434")),
        "index": (("0.0014917510", "0.0098011899", "0.0145551442"), ("0.0735561040", "0.0634298407", "0.0571956742")),
        "middle": (("-0.0027966393", "0.0030518823", "0.0167084822"), ("0.0715083049", "-0.0395318819", "0.2190144521")),
        "ring": (("-0.0033181193", "0.0020293243", "0.0144597567"), ("0.0372604922", "-0.0894641574", "0.0950493949")),
        "pinky": (("-0.0048004467", "0.0056653846", "0.0198003419"), ("0.0153226430", "-0.0988814235", "0.2514235130")),
    },
    "right": {
        "thumb": (("0.0077885973", "-0.0031370957", "0.0290527812"), ("0.0722239547", "0.1149805704", "-0.1499852606")),
        "index": (("0.0036079396", "-0.0043239334", "0.0161255356"), ("-0.1545168371", "0.0640106844", "0.0909927276")),
        "middle": (("0.0014544320", "-0.0081705077", "0.0143427106"), ("-0.0978543889", "-0.0622460711", "0.0836027539")),
        "ring": (("-0.0048000993", "-0.0075653416", "0.0184253896"), ("-0.0104240305", "-0.2219512227", "-0.1544782011")),
        "pinky": (("-0.0048003685", "-0.0076391576", "0.0198001037"), ("-0.1386682903", "-0.2513955589", "-0.2515019841")),
    },
}

# Contact points on the tip link (xyz): the pad faces -y on the left hand, +y on the right.
FINGERPAD = {"left": ("0", "-0.005", "0.002"), "right": ("0", "0.005", "0.002")}
FINGERTIP = {"left": ("0", "-0.002", "-0.002"), "right": ("0", "0.002", "-0.002")}

ZERO = ("0", "0", "0")

COMMENT = {
    "left": (
        "  左手模型：由标定库的基础手部模型派生，以 wrist 为根重新组织，并处理了关节限位。\n"
        "  Left hand model: derived from the calibration library's base hand model by re-rooting it\n"
        "  at the wrist and processing the joint limits.\n"
        "  长度单位为米，角度单位为弧度。Lengths are in metres, angles in radians."
    ),
    "right": (
        "  右手模型：由标定库的基础手部模型派生，以 wrist 为根重新组织，并处理了关节限位。\n"
        "  Right hand model: derived from the calibration library's base hand model by re-rooting it\n"
        "  at the wrist and processing the joint limits.\n"
        "  长度单位为米，角度单位为弧度。Lengths are in metres, angles in radians."
    ),
}


def num(v):
    """A computed number as URDF text (10 decimals, no negative zero)."""
    t = f"{v:.10f}"
    return "0.0000000000" if t == "-0.0000000000" else t


def vec(v):
    return " ".join(v)


def neg(s):
    return s[1:] if s.startswith("-") else "-" + s


class Writer:
    def __init__(self):
        self.lines = []

    def add(self, text, indent=0):
        self.lines.append("  " * indent + text)

    def visual(self, geometry, material, xyz=ZERO, rpy=ZERO):
        self.add("<visual>", 2)
        self.add(f'<origin xyz="{vec(xyz)}" rpy="{vec(rpy)}"/>', 3)
        self.add(f"<geometry>{geometry}</geometry>", 3)
        self.add(f'<material name="{material}"/>', 3)
        self.add("</visual>", 2)

    def link(self, name, visuals):
        self.add(f'<link name="{name}">', 1)
        for v in visuals:
            self.visual(*v)
        self.add("</link>", 1)

    def joint(self, name, kind, parent, child, xyz=ZERO, rpy=ZERO, axis=None):
        self.add(f'<joint name="{name}" type="{kind}">', 1)
        self.add(f'<origin xyz="{vec(xyz)}" rpy="{vec(rpy)}"/>', 2)
        self.add(f'<parent link="{parent}"/>', 2)
        self.add(f'<child link="{child}"/>', 2)
        if axis is not None:
            self.add(f'<axis xyz="{axis}"/>', 2)
            self.add(f"<limit {LIMIT}/>", 2)
        self.add("</joint>", 1)


def sphere(r):
    return f'<sphere radius="{r}"/>'


def cylinder(r, length):
    return f'<cylinder radius="{r}" length="{length}"/>'


def box(x, y, z):
    return f'<box size="{x} {y} {z}"/>'


def towards(target):
    """A cylinder from the origin to `target`: (geometry, xyz of its centre, rpy aligning z)."""
    x, y, z = (float(t) for t in target)
    length = math.sqrt(x * x + y * y + z * z)
    pitch = math.acos(max(-1.0, min(1.0, z / length)))
    yaw = math.atan2(y, x)
    centre = (num(x / 2), num(y / 2), num(z / 2))
    return cylinder("0.0015", num(length)), centre, ("0", num(pitch), num(yaw))


def segment(length, material):
    """A sphere at the link's origin and a cylinder along -z to the next joint."""
    half = num(-float(length) / 2)
    return [(sphere("0.005"), material), (cylinder("0.0015", length), material, ("0", "0", half))]


def hand_urdf(side):
    w = Writer()
    w.add('<?xml version="1.0" encoding="utf-8"?>')
    w.add("<!--")
    w.add(COMMENT[side])
    w.add("-->")
    w.add(f'<robot name="{side}_hand">')
    w.add('<material name="wrist"><color rgba="0.6 0.6 0.6 1"/></material>', 1)
    w.add('<material name="emf_tx"><color rgba="0.3 0.3 0.3 1"/></material>', 1)
    for short, _ in DIGITS:
        w.add(f'<material name="{short}"><color rgba="{COLOURS[short]}"/></material>', 1)

    wrist = [(sphere("0.007"), "wrist")]
    for short, _ in DIGITS:
        geometry, centre, rpy = towards(METACARPALS[side][short])
        wrist.append((geometry, "wrist", centre, rpy))
    w.link("wrist", wrist)

    tx_xyz, tx_rpy = EMF_TX[side]
    w.link("emf_tx_base", [(box("0.020", "0.005", "0.021"), "emf_tx")])
    w.joint("emf_tx_base_fixed", "fixed", "wrist", "emf_tx_base", tx_xyz, tx_rpy)

    tips = {}
    for short, prefix in DIGITS:
        l1, l2, l3 = LENGTHS[side][short]
        ball = [(sphere("0.005"), short)]
        if short == "thumb":
            # name, revolute axis, parent, origin, visuals of the child link
            chain = [
                ("thumb_cmc_rot", "0 0 1", ZERO, "thumb_proximal_rot", ball),
                ("thumb_cmc_flex", "1 0 0", ZERO, "thumb_proximal_abd", ball),
                ("thumb_cmc_abd", "0 1 0", ZERO, "thumb_proximal", segment(l1, short)),
                ("thumb_mcp", "1 0 0", ("0", "0", neg(l1)), "thumb_middle", segment(l2, short)),
                ("thumb_ip", "1 0 0", ("0", "0", neg(l2)), "thumb_distal", segment(l3, short)),
            ]
        else:
            chain = [
                (f"{prefix}_mcp_flex", "1 0 0", ZERO, f"{prefix}_proximal_abd", ball),
                (f"{prefix}_mcp_abd", "0 1 0", ZERO, f"{prefix}_proximal", segment(l1, short)),
                (f"{prefix}_pip", "1 0 0", ("0", "0", neg(l1)), f"{prefix}_middle", segment(l2, short)),
                (f"{prefix}_dip", "1 0 0", ("0", "0", neg(l2)), f"{prefix}_distal", segment(l3, short)),
            ]
        metacarpal = f"{prefix}_metacarpal"
        w.link(metacarpal, ball)
        w.joint(f"{prefix}_metacarpal_fixed", "fixed", "wrist", metacarpal, METACARPALS[side][short])
        parent = metacarpal
        for name, axis, origin, child, visuals in chain:
            w.link(child, visuals)
            w.joint(name, "revolute", parent, child, origin, ZERO, axis)
            parent = child
        tip = f"{prefix}_tip"
        w.link(tip, [(box("0.0056", "0.009", "0.0006"), short)])
        w.joint(f"{prefix}_tip_fixed", "fixed", parent, tip, ("0", "0", neg(l3)))
        tips[short] = tip

    for short, _ in DIGITS:
        xyz, rpy = RX_COILS[side][short]
        coil = f"{short}_rx_coil"
        w.link(coil, [(cylinder("0.003", "0.002"), short), (cylinder("0.002", "0.0004"), short, ("0", "0", "0.0012"))])
        w.joint(f"{coil}_fixed", "fixed", tips[short], coil, xyz, rpy)

    for short, _ in DIGITS:
        for kind, xyz in (("fingerpad_cp", FINGERPAD[side]), ("fingertip_cp", FINGERTIP[side])):
            name = f"{short}_{kind}"
            w.link(name, [(sphere("0.003"), short)])
            w.joint(f"{name}_fixed", "fixed", tips[short], name, xyz)

    w.add("</robot>")
    return "\n".join(w.lines) + "\n"


def cpp_source(texts):
    out = [
        "// Generated by tovi_sdk/cmake/gen_hand_urdf.py; do not edit.",
        "#include <string_view>",
        "",
        "namespace tovi_sdk::algorithms::hand_model::detail {",
        "",
    ]
    for side, text in texts:
        assert ")urdf\"" not in text
        out.append(f'static const char k_{side}[] = R"urdf({text})urdf";')
        out.append(f"extern const std::string_view k_builtin_{side}_hand_urdf;")
        out.append(f"const std::string_view k_builtin_{side}_hand_urdf(k_{side}, sizeof k_{side} - 1);")
        out.append("")
    out.append("}  // namespace tovi_sdk::algorithms::hand_model::detail")
    return "\n".join(out) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: gen_hand_urdf.py <output dir>")
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "src"), exist_ok=True)
    texts = [(side, hand_urdf(side)) for side in ("left", "right")]
    for side, text in texts:
        write_if_changed(os.path.join(out, f"{side}_hand.urdf"), text)
    write_if_changed(os.path.join(out, "src", "hand_urdf_data.cpp"), cpp_source(texts))


if __name__ == "__main__":
    main()
