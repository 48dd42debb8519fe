"""What stops an attribute run short of its target: the live vertices by kind and the live edges by refusing rule.

Runs the greedy order with attributes on a textured mesh and reads its output
back: each vertex is classified as the engine's seam rules classify it
(interior, border, seam, and the reasons a vertex is locked), and each edge is
tried both ways against the rules in the order the engine applies them
(locked end, border lock, seam rule, seam-loop rule, link condition, fold
veto at the target; an edge whose both ends are free is tested at both ends
and the midpoint, so its fold reason is approximate; the loop rule's
exception for a one-triangle island is not modelled, as the run leaves none).
Also prints the output's charts by size and the floor the seam rules put
under the triangle count (lower_bound).

    python -m bench.seam_stops --textured bunny-textured spot --ratios 0.01 0.1
"""
import argparse
import collections
import os
import pathlib
from typing import Dict, List, Tuple

import numpy as np


def fans(faces: np.ndarray, vertex_count: int) -> List[List[int]]:
    """The triangles around each vertex."""
    out: List[List[int]] = [[] for _ in range(vertex_count)]
    for t, f in enumerate(faces):
        for v in f:
            out[int(v)].append(t)
    return out


def corner(faces: np.ndarray, t: int, v: int) -> int:
    """The corner of triangle t that holds vertex v."""
    return int(np.flatnonzero(faces[t] == v)[0])


def edge_triangles(faces: np.ndarray, fan: List[int], u: int) -> List[int]:
    """The triangles of a vertex's fan that also hold u: those of their edge."""
    return [t for t in fan if u in faces[t]]


def is_seam(faces, wedges, material, s: int, t: int, v: int, u: int) -> bool:
    """Whether edge (v, u) of triangles s and t is a seam: a wedge differs at either end, or the material does."""
    return (wedges[s, corner(faces, s, v)] != wedges[t, corner(faces, t, v)]
            or wedges[s, corner(faces, s, u)] != wedges[t, corner(faces, t, u)]
            or material[s] != material[t])


def classify(v: int, fan: List[int], faces, wedges, material) -> Tuple[str, str]:
    """(engine kind, finer reason): the kind as classify_vertex gives it; for a locked vertex why."""
    if not fan:
        return "locked", "unused"
    ws = {int(wedges[t, corner(faces, t, v)]) for t in fan}
    if len(ws) > 2:
        return "locked", "three or more wedges"
    others = collections.Counter()
    for t in fan:
        for x in faces[t]:
            if x != v:
                others[int(x)] += 1
    border = seam = 0
    for u, n in others.items():
        if n > 2:
            return "locked", "non-manifold fan"
        if n == 1:
            border += 1
        else:
            s, t = edge_triangles(faces, fan, u)
            seam += is_seam(faces, wedges, material, s, t, v, u)
    if border:
        if border == 2 and seam == 0 and len(ws) == 1:
            return "border", "border"
        return "locked", "seam meets border" if seam or len(ws) > 1 else "border not a single loop"
    if seam == 0:
        return ("interior", "interior") if len(ws) == 1 else ("locked", "two wedges, no seam edge")
    if seam == 2:
        return "seam", "seam"
    if seam == 1:
        return "locked", "seam end (one seam edge, %d wedge%s)" % (len(ws), "s" if len(ws) > 1 else "")
    return "locked", "seams meet (%s seam edges, %d wedges)" % (seam if seam < 6 else "6+", len(ws))


def seam_neighbours(v: int, fan: List[int], faces, wedges, material) -> List[int]:
    """The vertices joined to v by a seam edge."""
    out = []
    for u in {int(x) for t in fan for x in faces[t] if x != v}:
        e = edge_triangles(faces, fan, u)
        if len(e) == 2 and is_seam(faces, wedges, material, e[0], e[1], v, u):
            out.append(u)
    return out


def facing_kept(positions, faces, fan: List[int], moved: int, other: int, target) -> bool:
    """Whether moving `moved` to target leaves every triangle of fan not holding `other` facing as before."""
    for t in fan:
        if other in faces[t]:
            continue
        p = positions[faces[t]]
        before = np.cross(p[1] - p[0], p[2] - p[0])
        q = p.copy()
        q[faces[t] == moved] = target
        after = np.cross(q[1] - q[0], q[2] - q[0])
        if not np.dot(before, after) > 0:
            return False
    return True


def refusal(v: int, u: int, kinds, fan, faces, wedges, material, positions) -> str:
    """The first rule that refuses collapsing v onto u, or 'allowed'."""
    kv, ku = kinds[v][0], kinds[u][0]
    if kv == "locked":
        return "locked end"
    if kv == "border":
        return "border lock"
    e = edge_triangles(faces, fan[v], u)
    if kv == "seam":
        if not (len(e) == 2 and is_seam(faces, wedges, material, e[0], e[1], v, u)):
            return "seam rule: across"
        wv = [wedges[t, corner(faces, t, v)] for t in e]
        wu = [wedges[t, corner(faces, t, u)] for t in e]
        if wv[0] == wv[1] and wu[0] != wu[1]:
            return "seam rule: one wedge onto two"
        w = [x for x in seam_neighbours(v, fan[v], faces, wedges, material) if x != u]
        if w and w[0] in seam_neighbours(u, fan[u], faces, wedges, material):
            return "loop rule"
    near_v = {int(x) for t in fan[v] for x in faces[t]} - {v, u}
    near_u = {int(x) for t in fan[u] for x in faces[t]} - {v, u}
    common = len(near_v & near_u)
    if common != len(e) or (len(e) == 2 and len(near_v | near_u) < 3):
        return "link condition"
    targets = [positions[u]]
    if kv == "interior" and ku == "interior":
        targets += [(positions[u] + positions[v]) / 2, positions[v]]
    for target in targets:
        if facing_kept(positions, faces, fan[v], v, u, target) and facing_kept(positions, faces, fan[u], u, v, target):
            return "allowed"
    return "fold veto"


def census(positions, faces, wedges, material) -> Tuple[Dict[str, int], Dict[str, int], Dict[str, int]]:
    """(live vertices by kind, live edges by the rules refusing them each way, sizes).

        >>> import trimesh
        >>> box = trimesh.creation.box()
        >>> census(box.vertices, box.faces, box.faces, np.zeros(len(box.faces)))[0]
        {'interior': 8}
    """
    fan = fans(faces, len(positions))
    kinds = [classify(v, fan[v], faces, wedges, material) for v in range(len(positions))]
    live = [v for v in range(len(positions)) if fan[v]]
    vertex_kinds = collections.Counter(kinds[v][1] for v in live)
    edges = {tuple(sorted((int(f[i]), int(f[(i + 1) % 3])))) for f in faces for i in range(3)}
    reasons = collections.Counter()
    for a, b in edges:
        r = sorted({refusal(a, b, kinds, fan, faces, wedges, material, positions),
                    refusal(b, a, kinds, fan, faces, wedges, material, positions)})
        reasons[" / ".join(r)] += 1
    return dict(vertex_kinds), dict(reasons), {"vertices": len(live), "edges": len(edges), "triangles": len(faces)}


def charts(faces, wedges, material) -> List[List[int]]:
    """The triangles of each chart: triangles joined across edges that are not seams."""
    parent = list(range(len(faces)))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for (a, b), ts in edge_map(faces).items():
        if len(ts) == 2 and not is_seam(faces, wedges, material, ts[0], ts[1], a, b):
            parent[find(ts[0])] = find(ts[1])
    out = collections.defaultdict(list)
    for t in range(len(faces)):
        out[find(t)].append(t)
    return list(out.values())


def edge_map(faces) -> Dict[Tuple[int, int], List[int]]:
    """Each edge (low vertex, high vertex) with its triangles."""
    edges = collections.defaultdict(list)
    for t, f in enumerate(faces):
        for i in range(3):
            edges[tuple(sorted((int(f[i]), int(f[(i + 1) % 3]))))].append(t)
    return edges


def lower_bound(positions, faces, wedges, material) -> Dict[str, int]:
    """Triangles the seam rules cannot go below on this mesh.

    Locked vertices never go, and a chart whose border loop holds a locked
    vertex never vanishes, so its loop keeps max(0, 3 - locked on it) more
    (seam) vertices; a chart with no locked vertex may shrink to one triangle
    and go. Border vertices stay (the border is kept). With V vertices, b
    border edges and Euler characteristic chi, a mesh has 2V - b - 2 chi
    triangles; chi and b are this mesh's (the kept border and the link
    condition keep them).
    """
    fan = fans(faces, len(positions))
    kinds = [classify(v, fan[v], faces, wedges, material)[0] for v in range(len(positions))]
    edges = edge_map(faces)
    live = sum(1 for f in fan if f)
    border_edges = sum(1 for ts in edges.values() if len(ts) == 1)
    chi = live - len(edges) + len(faces)
    locked = sum(1 for v in range(len(positions)) if fan[v] and kinds[v] == "locked")
    border = sum(1 for v in range(len(positions)) if fan[v] and kinds[v] == "border")
    need = 0
    for ts in charts(faces, wedges, material):
        loop = set()
        for t in ts:
            f = faces[t]
            for i in range(3):
                e = tuple(sorted((int(f[i]), int(f[(i + 1) % 3]))))
                o = edges[e]
                if len(o) == 1 or is_seam(faces, wedges, material, o[0], o[1], *e):
                    loop.update(e)
        held = sum(1 for v in loop if kinds[v] == "locked")
        if held:
            need += max(0, 3 - held)
    # A seam vertex lies on two charts' loops: need / 2 of them at the least,
    # need when no two charts that need one share it.
    least = locked + border + (need + 1) // 2
    vertices = locked + border + need
    return {"locked": locked, "border": border, "seam vertices charts need": need,
            "triangles, locked vertices alone": max(0, 2 * locked - 2 * chi),
            "triangles, at the least": max(0, 2 * least - border_edges - 2 * chi),
            "triangles, no seam vertex shared": max(0, 2 * vertices - border_edges - 2 * chi)}


def main() -> None:
    """Prints the census and the floor for each mesh and ratio given."""
    from bench.textured_inputs import load_attributed
    from decimora_tools.attributes import from_trimesh, simplify_model
    from decimora_tools.options import EngineOptions
    import trimesh

    default = os.environ.get("DECIMORA_MESHES", str(pathlib.Path(__file__).resolve().parents[2] / "shared" / "meshes"))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--meshes", default=default)
    parser.add_argument("--textured", nargs="+", default=["bunny-textured"])
    parser.add_argument("--ratios", nargs="+", type=float, default=[0.01])
    args = parser.parse_args()
    for name in args.textured:
        if name == "bunny-textured":
            a = load_attributed(name, pathlib.Path(args.meshes))
            mesh = trimesh.Trimesh(a.vertices, a.faces, visual=trimesh.visual.TextureVisuals(uv=a.values),
                                   process=False)
        else:
            mesh = trimesh.load(str(pathlib.Path(args.meshes) / (name + ".obj")), force="mesh", process=False)
        model = from_trimesh(mesh)
        kinds, _, size = census(model.positions, model.faces, model.corner_wedges, model.face_material)
        print(f"## {name}: {size['triangles']} triangles in, {size['vertices']} vertices")
        print("input vertices by kind:", kinds)
        for ratio in args.ratios:
            count = max(1, int(round(ratio * len(model.faces))))
            small, _ = simplify_model(model, count, EngineOptions(threads=1))
            kinds, reasons, size = census(small.positions, small.faces, small.corner_wedges, small.face_material)
            print(f"### {ratio:.0%}: target {count}, reached {size}")
            sizes = collections.Counter(min(len(c), 4) for c in charts(small.faces, small.corner_wedges,
                                                                          small.face_material))
            print("charts by triangles (4: 4 or more):", dict(sorted(sizes.items())))
            print("the seam rules' floor on this output:",
                  lower_bound(small.positions, small.faces, small.corner_wedges, small.face_material))
            print("| vertex kind | live |\n|---|---:|")
            for k, n in sorted(kinds.items(), key=lambda x: -x[1]):
                print(f"| {k} | {n} |")
            print("| edge: rule refusing each way | live edges |\n|---|---:|")
            for k, n in sorted(reasons.items(), key=lambda x: -x[1]):
                print(f"| {k} | {n} |")
            print()


if __name__ == "__main__":
    main()
