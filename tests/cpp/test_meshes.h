// Small hand-made meshes and store checks shared by the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "engine.h"
#include "parallel.h"

namespace decimora_test {

// The store the engine tests work on, one per test program.
inline decimora::MeshStore mesh_store;

using decimora::FaceRow;
using decimora::VertexRow;

struct Mesh {
    std::vector<VertexRow> vertices;
    std::vector<FaceRow> faces;
};

inline void load(const Mesh& m) { decimora::load_mesh(mesh_store, m.vertices, m.faces); }

// Deterministic value in [-1, 1] for a pair of indices.
inline double hashed_unit(uint64_t a, uint64_t b) {
    uint64_t z = a * 0x9E3779B97F4A7C15ull + b + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / static_cast<double>(1ull << 52) - 1.0;
}

// Open grid of nx by ny unit quads in the plane z = 0 (optionally with z
// noise on the interior vertices), two triangles per quad, counter-clockwise
// seen from +z. Vertex (i, j) has index j * (nx + 1) + i.
inline Mesh grid(int nx, int ny, double interior_noise = 0.0) {
    Mesh m;
    for (int j = 0; j <= ny; ++j) {
        for (int i = 0; i <= nx; ++i) {
            const bool interior = i > 0 && j > 0 && i < nx && j < ny;
            const double z = interior ? interior_noise * hashed_unit(i, j) : 0.0;
            m.vertices.push_back({double(i), double(j), z});
        }
    }
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
            const int32_t a = j * (nx + 1) + i, b = a + 1, c = a + nx + 2, d = a + nx + 1;
            m.faces.push_back({a, b, c});
            m.faces.push_back({a, c, d});
        }
    }
    return m;
}

// Closed torus of nu by nv quads (no border), radial noise of the given size.
inline Mesh torus(int nu, int nv, double noise = 0.0) {
    Mesh m;
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < nu; ++i) {
        for (int j = 0; j < nv; ++j) {
            const double u = 2 * pi * i / nu, v = 2 * pi * j / nv;
            const double s = 1.0 + noise * hashed_unit(i, j);
            const double ring = 1.0 + 0.4 * std::cos(v);
            m.vertices.push_back({ring * std::cos(u) * s, ring * std::sin(u) * s, 0.4 * std::sin(v) * s});
        }
    }
    auto at = [&](int i, int j) { return static_cast<int32_t>((i % nu) * nv + (j % nv)); };
    for (int i = 0; i < nu; ++i) {
        for (int j = 0; j < nv; ++j) {
            m.faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            m.faces.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    }
    return m;
}

// n triangles around vertex 0, the rim (z noise of the given size) on the
// unit circle; closed, the last triangle ends where the first starts.
inline Mesh fan(int32_t n, bool closed, double rim_noise = 0.0) {
    Mesh m;
    m.vertices.push_back({0, 0, 0});
    const int32_t rim = closed ? n : n + 1;
    for (int32_t i = 0; i < rim; ++i) {
        const double a = 6.283185307179586 * i / rim;
        m.vertices.push_back({std::cos(a), std::sin(a), rim_noise * hashed_unit(i, 7)});
    }
    for (int32_t i = 0; i < n; ++i) m.faces.push_back({0, 1 + i, 1 + (i + 1) % rim});
    return m;
}

inline Mesh tetrahedron() {
    return {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}};
}

// True when every corner names a vertex and every vertex is used.
inline bool store_is_packed() {
    const auto& s = mesh_store;
    std::vector<char> used(s.vertices.size(), 0);
    for (const auto& t : s.triangles) {
        for (int32_t c : t.corners) {
            if (c < 0 || static_cast<size_t>(c) >= s.vertices.size()) return false;
            used[c] = 1;
        }
        if (t.removed) return false;
    }
    for (char u : used) {
        if (!u) return false;
    }
    return true;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// FNV-1a (64 bits) over bytes fed in order: the golden cases' digest.
struct Digest {
    uint64_t value = 1469598103934665603ull;
    void mix(const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) value = (value ^ b[i]) * 1099511628211ull;
    }
};

// Golden cases run as (case, thread count) pairs; a count of 0 stands for
// every CPU this process may use.
inline int32_t golden_threads(int32_t count) { return count > 0 ? count : decimora::usable_cpu_count(); }

// "Name_2Threads", "Name_AllThreads": the test name of a (case, thread count)
// pair, from the case's name.
template <class Case>
std::string threaded_case_name(const testing::TestParamInfo<std::tuple<Case, int32_t>>& info) {
    const int32_t threads = std::get<1>(info.param);
    return std::string(std::get<0>(info.param).name) + "_" +
           (threads > 0 ? std::to_string(threads) + "Threads" : std::string("AllThreads"));
}

}  // namespace decimora_test
