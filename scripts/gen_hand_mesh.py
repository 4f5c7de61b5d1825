#!/usr/bin/env python3
"""Builds the glove's built-in skinned hand mesh and its taxel map from the built-in left hand model.

    python3 scripts/gen_hand_mesh.py                 # rewrites the committed arrays
    python3 scripts/gen_hand_mesh.py --out FILE      # writes them elsewhere (the regeneration test)
    python3 scripts/gen_hand_mesh.py --ply DIR       # also writes the rest mesh as a PLY

The hand model's frames at zero joint angles place the bones; the mesh is one open tube over the
palm (open at the wrist) and one closed tube per digit, with four bone weights per vertex taken
from the distances to the bone segments. Taxels sit on the palmar side of the palm and of each
digit. Only the left mesh is stored; the right one is its mirror in x, made at run time.

Coordinates: the hand model's wrist frame (x, y, z) is (x, z, -y) in mesh coordinates; the digits
point along -y, the palm faces +z. Standard library only; every check below must pass or the
script stops without writing anything. A rerun gives the same bytes.
"""
import argparse
import math
import os
import struct
import sys
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
URDF = os.path.join(ROOT, "tovi_sdk", "data", "tovi_glove", "left_hand.urdf")
OUT = os.path.join(ROOT, "tovi_sdk", "src", "algorithms", "mesh_skinning", "hand_mesh_data.inc")

VERTEX_COUNT = 2187
INDEX_COUNT = 12954
BONE_NAMES = [
    "middle-finger-metacarpal", "middle-finger-phalanx-proximal", "middle-finger-phalanx-intermediate",
    "middle-finger-phalanx-distal", "middle-finger-tip", "ring-finger-metacarpal", "ring-finger-phalanx-proximal",
    "ring-finger-phalanx-intermediate", "ring-finger-phalanx-distal", "ring-finger-tip", "index-finger-metacarpal",
    "index-finger-phalanx-proximal", "index-finger-phalanx-intermediate", "index-finger-phalanx-distal",
    "index-finger-tip", "thumb-metacarpal", "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip",
    "pinky-finger-metacarpal", "pinky-finger-phalanx-proximal", "pinky-finger-phalanx-intermediate",
    "pinky-finger-phalanx-distal", "pinky-finger-tip", "wrist",
]
ZONE_LENGTHS = [308, 50, 45, 60, 54, 55]    # palm, thumb, index, middle, ring, pinky
ZONE_TAXELS = [288, 41, 43, 58, 52, 44]
FINGERS = ["index", "middle", "ring", "pinky"]
URDF_PREFIX = {"thumb": "thumb", "index": "index_finger", "middle": "middle_finger", "ring": "ring_finger",
               "pinky": "pinky"}
PALMAR = (0.0, 0.0, 1.0)
MAX_BONE_DISTANCE = 0.015

# Tube shape: rings x vertices per ring; the palm's first ring is the open wrist edge.
PALM_RINGS, PALM_RING = 20, 34
DIGIT_RING = 17
DIGIT_RINGS = {"thumb": 16, "index": 18, "middle": 19, "ring": 18, "pinky": 17}
DIGIT_RADIUS = {"thumb": (0.0085, 0.0072), "index": (0.0080, 0.0062), "middle": (0.0082, 0.0064),
                "ring": (0.0078, 0.0060), "pinky": (0.0070, 0.0054)}


# ---------------------------------------------------------------- small vector helpers
def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def add(a, b):
    return tuple(x + y for x, y in zip(a, b))


def sub(a, b):
    return tuple(x - y for x, y in zip(a, b))


def mul(a, s):
    return tuple(x * s for x in a)


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def norm(a):
    return math.sqrt(dot(a, a))


def unit(a):
    n = norm(a)
    return mul(a, 1.0 / n)


def lerp(a, b, t):
    return add(a, mul(sub(b, a), t))


def seg_dist(p, a, b):
    """Distance from p to the segment a-b, and the closest point."""
    ab = sub(b, a)
    t = dot(sub(p, a), ab) / dot(ab, ab)
    t = min(1.0, max(0.0, t))
    c = add(a, mul(ab, t))
    return norm(sub(p, c)), c


def mat_mul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(len(b))) for j in range(len(b[0]))] for i in range(len(a))]


def rpy_matrix(r, p, y):
    cr, sr, cp, sp, cy, sy = math.cos(r), math.sin(r), math.cos(p), math.sin(p), math.cos(y), math.sin(y)
    return [[cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr],
            [sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr],
            [-sp, cp * sr, cp * cr]]


def quat_matrix(q):
    x, y, z, w = q
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]


def matrix_quat(m):
    tr = m[0][0] + m[1][1] + m[2][2]
    if tr > 0:
        s = math.sqrt(tr + 1.0) * 2
        q = ((m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s, 0.25 * s)
    elif m[0][0] > m[1][1] and m[0][0] > m[2][2]:
        s = math.sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]) * 2
        q = (0.25 * s, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s, (m[2][1] - m[1][2]) / s)
    elif m[1][1] > m[2][2]:
        s = math.sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]) * 2
        q = ((m[0][1] + m[1][0]) / s, 0.25 * s, (m[1][2] + m[2][1]) / s, (m[0][2] - m[2][0]) / s)
    else:
        s = math.sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]) * 2
        q = ((m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, 0.25 * s, (m[1][0] - m[0][1]) / s)
    if q[3] < 0:
        q = mul(q, -1.0)
    return unit(q)


# ---------------------------------------------------------------- the hand model's frames
def link_positions(path):
    """World positions (wrist frame) of every link at zero joint angles."""
    robot = ET.parse(path).getroot()
    joints = {}
    for j in robot.findall("joint"):
        o = j.find("origin")
        xyz = tuple(float(v) for v in (o.get("xyz", "0 0 0") if o is not None else "0 0 0").split())
        rpy = tuple(float(v) for v in (o.get("rpy", "0 0 0") if o is not None else "0 0 0").split())
        joints[j.find("child").get("link")] = (j.find("parent").get("link"), xyz, rpy)
    world = {"wrist": ([[1, 0, 0], [0, 1, 0], [0, 0, 1]], (0.0, 0.0, 0.0))}

    def resolve(link):
        if link in world:
            return world[link]
        parent, xyz, rpy = joints[link]
        r, t = resolve(parent)
        pos = add(t, tuple(sum(r[i][k] * xyz[k] for k in range(3)) for i in range(3)))
        world[link] = (mat_mul(r, rpy_matrix(*rpy)), pos)
        return world[link]

    for link in joints:
        resolve(link)
    return {k: v[1] for k, v in world.items()}


def to_mesh(p):
    return (p[0], p[2], -p[1])


def bone_layout(links):
    """Bind positions of the 25 bones (mesh coordinates), the digit of each bone, and its aim child."""
    pos, digit, aim = {}, {}, {}
    pos["wrist"] = to_mesh(links["wrist"])
    digit["wrist"] = "palm"
    t = URDF_PREFIX["thumb"]
    chain = ["thumb-metacarpal", "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip"]
    for name, link in zip(chain, [t + "_metacarpal", t + "_middle", t + "_distal", t + "_tip"]):
        pos[name] = to_mesh(links[link])
        digit[name] = "thumb"
    for a, b in zip(chain, chain[1:]):
        aim[a] = b
    for f in FINGERS:
        u = URDF_PREFIX[f]
        mcp = links[u + "_metacarpal"]
        chain = [f"{f}-finger-{s}" for s in ("metacarpal", "phalanx-proximal", "phalanx-intermediate",
                                             "phalanx-distal", "tip")]
        # The metacarpal bone starts near the wrist, under its knuckle.
        base = (0.55 * mcp[0], mcp[1], 0.05 * mcp[2])
        for name, p in zip(chain, [base, mcp, links[u + "_middle"], links[u + "_distal"], links[u + "_tip"]]):
            pos[name] = to_mesh(p)
            digit[name] = f
        for a, b in zip(chain, chain[1:]):
            aim[a] = b
    return pos, digit, aim


def bind_rotation(direction):
    """The bone frame: y along the bone, z towards the palm side."""
    y = unit(direction)
    z = unit(sub(PALMAR, mul(y, dot(PALMAR, y))))
    x = cross(y, z)
    return matrix_quat([[x[0], y[0], z[0]], [x[1], y[1], z[1]], [x[2], y[2], z[2]]])


# ---------------------------------------------------------------- the surface
class Mesh:
    def __init__(self):
        self.v, self.part, self.ring_k, self.tri = [], [], [], []

    def vertex(self, p, part, ring=None, k=None):
        self.v.append(p)
        self.part.append(part)
        self.ring_k.append((ring, k))
        return len(self.v) - 1

    def tube(self, rings, part, open_start, start_pole, end_pole):
        """Rings of equal length joined by quads; a pole closes an end unless it is open."""
        n = len(rings[0])
        ids = [[self.vertex(p, part, i, k) for k, p in enumerate(r)] for i, r in enumerate(rings)]
        first = len(self.tri)
        for i in range(len(rings) - 1):
            for k in range(n):
                a, b = ids[i][k], ids[i][(k + 1) % n]
                c, d = ids[i + 1][k], ids[i + 1][(k + 1) % n]
                self.tri += [(a, b, d), (a, d, c)]
        if not open_start:
            p0 = self.vertex(start_pole, part)
            for k in range(n):
                self.tri.append((p0, ids[0][(k + 1) % n], ids[0][k]))
        p1 = self.vertex(end_pole, part)
        last = ids[-1]
        for k in range(n):
            self.tri.append((p1, last[k], last[(k + 1) % n]))
        # Outward winding: the triangles' normals point away from the tube's axis point nearest them.
        axis = [mean(r) for r in rings]
        score = 0.0
        for a, b, c in self.tri[first:first + 2 * n]:
            nrm = cross(sub(self.v[b], self.v[a]), sub(self.v[c], self.v[a]))
            score += dot(nrm, sub(self.v[a], axis[0]))
        if score < 0:
            self.tri[first:] = [(a, c, b) for a, b, c in self.tri[first:]]


def mean(points):
    return mul(tuple(sum(c) for c in zip(*points)), 1.0 / len(points))


def interp(xs, ys, x):
    """Piecewise-linear y(x) over increasing xs, clamped at both ends."""
    if x <= xs[0]:
        return ys[0]
    for i in range(1, len(xs)):
        if x <= xs[i]:
            t = (x - xs[i - 1]) / (xs[i] - xs[i - 1])
            return ys[i - 1] + t * (ys[i] - ys[i - 1])
    return ys[-1]


def spow(v, e):
    return math.copysign(abs(v) ** e, v)


def palm_rings(pos):
    """The palm: rounded-box rings from the metacarpal bases to the knuckle line."""
    meta = [pos[f"{f}-finger-metacarpal"] for f in FINGERS]
    knuckle = [pos[f"{f}-finger-phalanx-proximal"] for f in FINGERS]
    order = sorted(range(4), key=lambda i: knuckle[i][0])
    kx = [knuckle[i][0] for i in order]
    ky = [knuckle[i][1] for i in order]
    kz = [knuckle[i][2] for i in order]
    rings = []
    for r in range(PALM_RINGS):
        u = r / (PALM_RINGS - 1)
        bx = [lerp(meta[i], knuckle[i], u)[0] for i in order]
        lo, hi = bx[0] - 0.009, bx[-1] + 0.009
        mid, half = 0.5 * (lo + hi), 0.5 * (hi - lo)
        ring = []
        for k in range(PALM_RING):
            phi = 2 * math.pi * k / PALM_RING
            x = mid + half * spow(math.cos(phi), 0.5)
            s = spow(math.sin(phi), 0.5)
            z = interp(bx, kz, x) + (0.0085 if s > 0 else 0.0080) * s
            y = lerp((0, meta[0][1], 0), (0, interp(kx, ky, x), 0), u)[1]
            ring.append((x, y, z))
        rings.append(ring)
    mid_knuckle = pos["middle-finger-phalanx-proximal"]
    pole = (mid_knuckle[0], mid_knuckle[1] - 0.004, interp(kx, kz, mid_knuckle[0]))
    return rings, pole


def digit_rings(pts, count, radius, start):
    """Rings along the digit's bone polyline, from `start` metres before its first point to near its tip."""
    lengths = [norm(sub(b, a)) for a, b in zip(pts, pts[1:])]
    total = sum(lengths)
    end = total - 0.004

    def at(s):
        if s <= 0:
            d = unit(sub(pts[1], pts[0]))
            return add(pts[0], mul(d, s)), d
        for i, seg in enumerate(lengths):
            if s <= seg or i == len(lengths) - 1:
                d = unit(sub(pts[i + 1], pts[i]))
                return add(pts[i], mul(d, s)), d
            s -= seg

    rings = []
    for r in range(count):
        s = start + (end - start) * r / (count - 1)
        c, d = at(s)
        rad = radius[0] + (radius[1] - radius[0]) * r / (count - 1)
        n = unit(sub(PALMAR, mul(d, dot(PALMAR, d))))
        lat = cross(d, n)
        rings.append([add(c, add(mul(lat, rad * math.cos(2 * math.pi * k / DIGIT_RING)),
                                 mul(n, 0.85 * rad * math.sin(2 * math.pi * k / DIGIT_RING))))
                      for k in range(DIGIT_RING)])
    c0, d0 = at(start)
    c1, d1 = at(end)
    return rings, add(c0, mul(d0, -0.6 * radius[0])), add(c1, mul(d1, 0.7 * radius[1]))


# ---------------------------------------------------------------- weights and taxels
def bone_distance(v, b, pos, aim):
    if b in aim:
        return seg_dist(v, pos[b], pos[aim[b]])[0]
    return norm(sub(v, pos[b]))


def candidates(part):
    if part == "palm":
        return ["wrist", "thumb-metacarpal"] + [f"{f}-finger-{s}" for f in FINGERS
                                                 for s in ("metacarpal", "phalanx-proximal")]
    if part == "thumb":
        return ["thumb-metacarpal", "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip"]
    return [f"{part}-finger-{s}" for s in ("metacarpal", "phalanx-proximal", "phalanx-intermediate",
                                           "phalanx-distal", "tip")]


def weights_of(v, part, pos, aim):
    near = sorted((bone_distance(v, b, pos, aim), BONE_NAMES.index(b)) for b in candidates(part))[:4]
    raw = [(1.0 / (d + 0.003) ** 6, b) for d, b in near]
    total = sum(w for w, _ in raw)
    raw = [(w / total, b) for w, b in raw if w / total >= 0.02]
    total = sum(w for w, _ in raw)
    ws = [f32(w / total) for w, _ in raw]
    bs = [b for _, b in raw]
    while len(ws) < 4:
        ws.append(0.0)
        bs.append(bs[0])
    return bs, ws


def pick_evenly(items, count):
    if len(items) < count:
        sys.exit(f"gen_hand_mesh: {len(items)} candidate taxel vertices for {count} taxels")
    return [items[i * len(items) // count] for i in range(count)]


def taxel_map(mesh):
    """Palmar vertices of each zone's part, spread evenly over the part and over the zone's array."""
    out = []
    parts = ["palm", "thumb", "index", "middle", "ring", "pinky"]
    for zone, part in enumerate(parts):
        ring_len = PALM_RING if part == "palm" else DIGIT_RING
        cand = []
        for i, (p, (r, k)) in enumerate(zip(mesh.part, mesh.ring_k)):
            if p != part or r is None or r == 0:
                continue
            if math.sin(2 * math.pi * k / ring_len) <= 1e-9:
                continue
            if part != "palm" and r < 2:  # the digit's base ring lies inside the palm
                continue
            cand.append((r, k, i))
        cand.sort()
        chosen = pick_evenly([i for _, _, i in cand], ZONE_TAXELS[zone])
        for j, v in enumerate(chosen):
            out.append((v, j * ZONE_LENGTHS[zone] // ZONE_TAXELS[zone], zone))
    return out


# ---------------------------------------------------------------- checks
def check(cond, what):
    if not cond:
        sys.exit("gen_hand_mesh: check failed: " + what)


def run_checks(positions, joints, weights, tris, bind_t, bind_q, ibm, taxels, pos, aim, digit_of_bone, part_of):
    nv = len(positions)
    check(nv == VERTEX_COUNT and 3 * len(tris) == INDEX_COUNT, "counts")
    names = BONE_NAMES
    for v in range(nv):
        w = weights[v]
        check(all(x >= 0 for x in w) and abs(sum(w) - 1.0) <= 1e-6, f"weights of vertex {v}")
        check(all(j < len(names) for j in joints[v]), f"bone index of vertex {v}")
        heaviest = joints[v][max(range(4), key=lambda i: w[i])]
        near = sorted(range(len(names)), key=lambda b: bone_distance(positions[v], names[b], pos, aim))[:2]
        check(heaviest in near, f"heaviest bone of vertex {v} is not one of its two nearest")
        dmin = min(seg_dist(positions[v], pos[b], pos[aim[b]])[0] for b in aim)
        check(dmin <= MAX_BONE_DISTANCE, f"vertex {v} is {dmin * 1000:.2f} mm from every bone segment")
    for b in range(len(names)):
        r = quat_matrix(unit(bind_q[b]))
        w0 = [r[0] + [bind_t[b][0]], r[1] + [bind_t[b][1]], r[2] + [bind_t[b][2]], [0, 0, 0, 1]]
        m = [[ibm[b][c * 4 + rr] for c in range(4)] for rr in range(4)]  # column-major storage
        p = mat_mul(m, w0)
        check(all(abs(p[i][j] - (1.0 if i == j else 0.0)) <= 1e-5 for i in range(4) for j in range(4)),
              f"inverse bind of bone {names[b]}")
    used = [False] * nv
    directed = set()
    for a, b, c in tris:
        check(max(a, b, c) < nv and len({a, b, c}) == 3, "triangle indices")
        area = norm(cross(sub(positions[b], positions[a]), sub(positions[c], positions[a])))
        check(area > 1e-10, f"degenerate triangle {a} {b} {c}")
        for e in ((a, b), (b, c), (c, a)):
            check(e not in directed, f"edge {e} twice in one direction")
            directed.add(e)
        used[a] = used[b] = used[c] = True
    check(all(used), "unused vertex")
    check([sum(1 for t in taxels if t[2] == z) for z in range(6)] == ZONE_TAXELS, "taxel groups")
    check([t[2] for t in taxels] == sorted(t[2] for t in taxels), "taxels grouped by zone")
    check(len({t[0] for t in taxels}) == len(taxels), "taxel vertices distinct")
    parts = ["palm", "thumb", "index", "middle", "ring", "pinky"]
    for z in range(6):
        zi = [t[1] for t in taxels if t[2] == z]
        check(len(set(zi)) == len(zi) and max(zi) < ZONE_LENGTHS[z], f"zone indices of zone {z}")
    # A taxel is palmar when it lies on the palm side of the nearest bone segment of its zone (the
    # palm's: the four finger metacarpals); a digit's taxel is also nearest to that digit's bones.
    for v, _, z in taxels:
        check(part_of[v] == parts[z], f"taxel vertex {v} is not on {parts[z]}")
        own = [b for b in aim if (b.endswith("-finger-metacarpal") if z == 0 else digit_of_bone[b] == parts[z])]
        _, b = min((seg_dist(positions[v], pos[b], pos[aim[b]])[0], b) for b in own)
        _, c = seg_dist(positions[v], pos[b], pos[aim[b]])
        check(dot(sub(positions[v], c), PALMAR) > 0, f"taxel vertex {v} is not palmar")
        if z != 0:
            _, nearest = min((seg_dist(positions[v], pos[b], pos[aim[b]])[0], b) for b in aim)
            check(digit_of_bone[nearest] == parts[z], f"taxel vertex {v} is nearest to {nearest}")


# ---------------------------------------------------------------- output
def fmt_f32(v):
    v = f32(v)
    if v == 0:
        return "0.0f" if math.copysign(1.0, v) > 0 else "-0.0f"
    for p in range(6, 10):
        s = "%.*g" % (p, v)
        if f32(float(s)) == v:
            break
    if "." not in s and "e" not in s:
        s += ".0"
    return s + "f"


def emit_array(out, ctype, name, values, fmt, per_line):
    out.append(f"inline constexpr std::array<{ctype}, {len(values)}> {name}{{")
    for i in range(0, len(values), per_line):
        out.append("    " + ", ".join(fmt(v) for v in values[i:i + per_line]) + ",")
    out.append("};")


def write_ply(path, positions, tris):
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write(f"ply\nformat ascii 1.0\nelement vertex {len(positions)}\nproperty float x\nproperty float y\n"
                f"property float z\nelement face {len(tris)}\nproperty list uchar int vertex_indices\nend_header\n")
        for p in positions:
            f.write("%.6f %.6f %.6f\n" % p)
        for t in tris:
            f.write("3 %d %d %d\n" % t)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=OUT)
    ap.add_argument("--ply", help="directory for hand_mesh_rest.ply")
    args = ap.parse_args()

    links = link_positions(URDF)
    pos, digit_of_bone, aim = bone_layout(links)
    pos = {k: tuple(f32(c) for c in v) for k, v in pos.items()}

    mesh = Mesh()
    rings, pole = palm_rings(pos)
    mesh.tube(rings, "palm", True, None, pole)
    thumb_pts = [pos[b] for b in ("thumb-metacarpal", "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip")]
    thumb_pts = [add(p, (0.0, 0.0, 0.003)) for p in thumb_pts]
    for part in ["thumb"] + FINGERS:
        if part == "thumb":
            pts = thumb_pts
        else:
            pts = [pos[f"{part}-finger-{s}"] for s in ("phalanx-proximal", "phalanx-intermediate", "phalanx-distal",
                                                       "tip")]
        r, p0, p1 = digit_rings(pts, DIGIT_RINGS[part], DIGIT_RADIUS[part], -0.003 if part == "thumb" else -0.010)
        mesh.tube(r, part, False, p0, p1)

    positions = [tuple(f32(c) for c in p) for p in mesh.v]
    joints, weights = [], []
    for v, part in zip(positions, mesh.part):
        j, w = weights_of(v, part, pos, aim)
        joints.append(j)
        weights.append(w)

    bind_t = [pos[n] for n in BONE_NAMES]
    bind_q = []
    for n in BONE_NAMES:
        if n == "wrist":
            d = sub(pos["middle-finger-phalanx-proximal"], pos["wrist"])
        elif n in aim:
            d = sub(pos[aim[n]], pos[n])
        else:  # a tip: the direction of its distal phalanx
            src = n.replace("-tip", "-phalanx-distal")
            d = sub(pos[n], pos[src])
        bind_q.append(tuple(f32(c) for c in bind_rotation(d)))
    ibm = []
    for t, q in zip(bind_t, bind_q):
        r = quat_matrix(unit(q))
        rt = [[r[j][i] for j in range(3)] for i in range(3)]
        tt = [-sum(rt[i][k] * t[k] for k in range(3)) for i in range(3)]
        m = [rt[0] + [tt[0]], rt[1] + [tt[1]], rt[2] + [tt[2]], [0.0, 0.0, 0.0, 1.0]]
        ibm.append([f32(m[r_][c]) for c in range(4) for r_ in range(4)])  # column-major
    taxels = taxel_map(mesh)

    run_checks(positions, joints, weights, mesh.tri, bind_t, bind_q, ibm, taxels, pos, aim, digit_of_bone,
               mesh.part)
    # The right mesh, as the library mirrors it in x, passes the same checks (the palm side and
    # the distances keep their sense; the swapped triangles keep the winding outward).
    mx = lambda p: (-p[0], p[1], p[2])
    mirror_ibm = [[-m[i] if (i % 4 == 0) != (i // 4 == 0) else m[i] for i in range(16)] for m in ibm]
    run_checks([mx(p) for p in positions], joints, weights, [(a, c, b) for a, b, c in mesh.tri],
               [mx(t) for t in bind_t], [(q[0], -q[1], -q[2], q[3]) for q in bind_q], mirror_ibm, taxels,
               {k: mx(v) for k, v in pos.items()}, aim, digit_of_bone, mesh.part)

    out = ["// Generated by scripts/gen_hand_mesh.py from the built-in left hand model; do not edit.",
           "// The left hand's skinned mesh (mesh coordinates, metres) and the taxel map of both sides.",
           "// Included once, by hand_mesh.cpp.", ""]
    emit_array(out, "float", "kPositions", [c for p in positions for c in p], fmt_f32, 9)
    emit_array(out, "std::uint16_t", "kJoints", [j for js in joints for j in js], str, 16)
    emit_array(out, "float", "kWeights", [w for ws in weights for w in ws], fmt_f32, 8)
    emit_array(out, "float", "kInverseBindMatrices", [c for m in ibm for c in m], fmt_f32, 8)
    emit_array(out, "std::uint16_t", "kIndices", [i for t in mesh.tri for i in t], str, 18)
    emit_array(out, "std::int16_t", "kParents", [-1] * len(BONE_NAMES), str, 25)
    emit_array(out, "float", "kBindTranslations", [c for t in bind_t for c in t], fmt_f32, 9)
    emit_array(out, "float", "kBindRotations", [c for q in bind_q for c in q], fmt_f32, 8)
    out.append("inline constexpr std::string_view kBoneNames =")
    for n in BONE_NAMES:
        out.append(f'    "{n}\\n"')
    out[-1] += ";"
    emit_array(out, "float", "kMeshBindMatrix",
               [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0], fmt_f32, 16)
    emit_array(out, "std::uint16_t", "kTaxelVertices", [t[0] for t in taxels], str, 16)
    emit_array(out, "std::uint16_t", "kTaxelZoneIndices", [t[1] for t in taxels], str, 16)
    emit_array(out, "std::uint8_t", "kTaxelZones", [t[2] for t in taxels], str, 32)
    text = "\n".join(out) + "\n"
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    os.replace(tmp, args.out)
    if args.ply:
        write_ply(os.path.join(args.ply, "hand_mesh_rest.ply"), positions, mesh.tri)


if __name__ == "__main__":
    main()
