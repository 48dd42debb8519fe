// Engine benchmark: simplify a large mesh to 10% of its triangles with the
// default settings and report wall time, triangles removed per second, time
// per million input triangles, the passes made, peak memory and a checksum of
// the result (which must not change with speed work).
//
//   engine_bench                 noisy torus of 1,000,000 triangles
//   engine_bench N               noisy torus of about N triangles
//   engine_bench mesh.obj        an OBJ file; a bare file name is looked up
//                                in $DECIMORA_MESHES (default: the shared
//                                meshes folder beside the checkout)
//   engine_bench INPUT R         R runs from the same loaded arrays; the time
//                                shown is their median (for profilers too)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "engine.h"

using decimora::FaceRow;
using decimora::VertexRow;

namespace {

struct Mesh {
    std::vector<VertexRow> vertices;
    std::vector<FaceRow> faces;
};

double hashed_unit(uint64_t a, uint64_t b) {
    uint64_t z = a * 0x9E3779B97F4A7C15ull + b + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / static_cast<double>(1ull << 52) - 1.0;
}

// Closed torus of nu x nv quads with a small deterministic radial noise.
Mesh noisy_torus(int nu, int nv) {
    Mesh m;
    const double pi = 3.14159265358979323846;
    m.vertices.reserve(static_cast<size_t>(nu) * nv);
    for (int i = 0; i < nu; ++i) {
        for (int j = 0; j < nv; ++j) {
            const double u = 2 * pi * i / nu, v = 2 * pi * j / nv;
            const double s = 1.0 + 0.002 * hashed_unit(i, j);
            const double ring = 1.0 + 0.4 * std::cos(v);
            m.vertices.push_back({ring * std::cos(u) * s, ring * std::sin(u) * s, 0.4 * std::sin(v) * s});
        }
    }
    auto at = [&](int i, int j) { return static_cast<int32_t>((i % nu) * nv + (j % nv)); };
    m.faces.reserve(2 * static_cast<size_t>(nu) * nv);
    for (int i = 0; i < nu; ++i) {
        for (int j = 0; j < nv; ++j) {
            m.faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            m.faces.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    }
    return m;
}

std::string meshes_folder() {
    if (const char* env = std::getenv("DECIMORA_MESHES")) return env;
    std::string here = __FILE__;  // <repo>/bench/engine_bench.cpp
    here = here.substr(0, here.rfind('/'));
    here = here.substr(0, here.rfind('/'));
    return here + "/../shared/meshes";
}

// Minimal OBJ reader: "v x y z" and "f a b c ..." (fan-triangulated, with
// optional /vt/vn parts and negative indices). Everything else is ignored.
bool read_obj(const std::string& path, Mesh& m) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    std::vector<int32_t> poly;
    while (std::getline(in, line)) {
        if (line.size() < 2) continue;
        if (line[0] == 'v' && line[1] == ' ') {
            VertexRow v{};
            std::sscanf(line.c_str() + 2, "%lf %lf %lf", &v[0], &v[1], &v[2]);
            m.vertices.push_back(v);
        } else if (line[0] == 'f' && line[1] == ' ') {
            poly.clear();
            std::istringstream words(line.substr(2));
            for (std::string w; words >> w;) {
                long idx = std::strtol(w.c_str(), nullptr, 10);
                idx = idx < 0 ? static_cast<long>(m.vertices.size()) + idx : idx - 1;
                poly.push_back(static_cast<int32_t>(idx));
            }
            for (size_t k = 2; k < poly.size(); ++k) m.faces.push_back({poly[0], poly[k - 1], poly[k]});
        }
    }
    return true;
}

// The store the benchmark loads and simplifies.
decimora::MeshStore mesh_store;

uint64_t result_checksum() {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    for (const auto& v : mesh_store.vertices) mix(&v.position, sizeof v.position);
    for (const auto& t : mesh_store.triangles) {
        mix(t.corners, sizeof t.corners);
        mix(&t.normal, sizeof t.normal);
    }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    Mesh mesh;
    std::string name = "noisy torus";
    const std::string arg = argc > 1 ? argv[1] : "";
    if (arg.empty() || std::strspn(arg.c_str(), "0123456789") == arg.size()) {
        const double wanted = arg.empty() ? 1e6 : std::atof(arg.c_str());
        const int nv = std::max(3, static_cast<int>(std::lround(std::sqrt(wanted / 4))));
        const int nu = std::max(3, static_cast<int>(std::lround(wanted / (2.0 * nv))));
        mesh = noisy_torus(nu, nv);
    } else {
        std::string path = arg.find('/') == std::string::npos ? meshes_folder() + "/" + arg : arg;
        if (!read_obj(path, mesh)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        name = path;
    }

    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    decimora::load_mesh(mesh_store, mesh.vertices, mesh.faces);
    const int32_t before = static_cast<int32_t>(mesh_store.triangles.size());
    const int32_t target = before / 10;
    std::vector<double> wall_times, cpu_times;
    decimora::RunReport report;
    decimora::RunStatus status = decimora::RunStatus::ok;
    for (int run = 0; run < repeats; ++run) {
        if (run > 0) decimora::load_mesh(mesh_store, mesh.vertices, mesh.faces);

        const double cpu_start = std::clock() / static_cast<double>(CLOCKS_PER_SEC);
        const auto start = std::chrono::steady_clock::now();
        status = decimora::run_simplification(mesh_store, [&] {
            decimora::SimplifyOptions options;
            options.target_count = target;
            options.verbose = false;
            return options;
        }(), &report);
        wall_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        cpu_times.push_back(std::clock() / static_cast<double>(CLOCKS_PER_SEC) - cpu_start);
    }
    mesh = Mesh{};
    std::sort(wall_times.begin(), wall_times.end());
    std::sort(cpu_times.begin(), cpu_times.end());
    const double seconds = wall_times[wall_times.size() / 2];
    const double cpu_seconds = cpu_times[cpu_times.size() / 2];

    const int32_t after = static_cast<int32_t>(mesh_store.triangles.size());
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("mesh              %s\n", name.c_str());
    std::printf("triangles         %d -> %d (target %d)%s\n", before, after, target,
                status == decimora::RunStatus::ok ? "" : "  [out of memory]");
    std::printf("simplify time     %.3f s (cpu %.3f s)%s\n", seconds, cpu_seconds, repeats > 1 ? ", median" : "");
    std::printf("removed per sec   %.0f\n", (before - after) / seconds);
    std::printf("seconds per M     %.3f\n", seconds / (before / 1e6));
    std::printf("passes            %d (%lld collapses)\n", report.passes, static_cast<long long>(report.collapses));
    std::printf("peak RSS          %.1f MiB\n", usage.ru_maxrss / 1024.0);
    std::printf("result checksum   %016llx\n", static_cast<unsigned long long>(result_checksum()));
    return 0;
}
