// The working mesh of a region run: triangles in the Morton order of their
// centres, vertices numbered by first use, and each vertex's quadric.
//
// Every loop runs over fixed pieces and writes only what its piece owns;
// the few values shared between pieces are integers claimed with atomic
// operations whose final result does not depend on their order (a count, a
// minimum), and every floating sum is taken in a fixed order.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <sys/mman.h>

#include "region_internal.h"

namespace decimora {
namespace regions {

void* map_pages(size_t bytes) noexcept {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void unmap_pages(void* p, size_t bytes) noexcept { munmap(p, bytes); }

void discard_pages(const Workers& workers, void* p, size_t bytes) noexcept {
    // Whole pages inside the block, in chunks of 4 MiB: the kernel frees
    // the pages of several chunks at once, where one unmapping frees them
    // one after another on the calling thread.
    constexpr size_t kPage = 4096;
    constexpr size_t kChunk = size_t{1} << 22;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) / kPage * kPage;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) / kPage * kPage;
    if (end <= begin) return;
    const size_t chunks = (end - begin + kChunk - 1) / kChunk;
    try {
        workers.run(static_cast<int32_t>(chunks), [&](int32_t c) {
            const uintptr_t from = begin + static_cast<size_t>(c) * kChunk;
            const uintptr_t to = std::min<uintptr_t>(end, from + kChunk);
            madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        });
    } catch (...) {
        // The pool could not run the loop: the unmapping frees the pages.
    }
}

namespace {

constexpr int kMortonBits = 20;       // per axis
constexpr int kBucketBits = 12;       // the top bits of the code that pick a sorting bucket
constexpr int kCodeBits = 3 * kMortonBits;

struct KeyedFace {
    uint64_t code;
    int32_t face;  // index into the input
};

// Bits of v spread to every third place.
uint64_t spread_bits(uint64_t v) {
    v &= (uint64_t{1} << kMortonBits) - 1;
    v = (v | (v << 32)) & 0x001F00000000FFFFull;
    v = (v | (v << 16)) & 0x001F0000FF0000FFull;
    v = (v | (v << 8)) & 0x100F00F00F00F00Full;
    v = (v | (v << 4)) & 0x10C30C30C30C30C3ull;
    v = (v | (v << 2)) & 0x1249249249249249ull;
    return v;
}

// Position of c in [lo, lo + extent] as a 20-bit integer: a ratio, so the
// same for the mesh in any unit.
uint64_t quantise(double c, double lo, double extent) {
    if (!(extent > 0.0)) return 0;
    const double u = (c - lo) / extent * double(uint64_t{1} << kMortonBits);
    if (!(u > 0.0)) return 0;
    const double top = double((uint64_t{1} << kMortonBits) - 1);
    return static_cast<uint64_t>(u < top ? u : top);
}

// True when a loop over n items runs on the calling thread alone: its
// shared counters then need no locked instructions (same values either way).
bool on_one_thread(const Workers& workers, int64_t n) { return workers.threads() == 1 || piece_count(n) == 1; }

// body(begin, end) over [0, n) in slices of kItemSlice, for loops whose
// items are independent (each writes only what its own item computes): no
// value depends on where the loop is cut, so it may be cut finer than
// for_pieces cuts and keep all workers busy on a mesh of a few pieces.
constexpr int64_t kItemSlice = 2048;

template <typename Body>
void for_items(const Workers& workers, int64_t n, const Body& body) {
    if (workers.threads() == 1 || n <= kItemSlice) {
        if (n > 0) body(0, n);
        return;
    }
    workers.run(static_cast<int32_t>((n + kItemSlice - 1) / kItemSlice), [&](int32_t p) {
        const int64_t begin = int64_t{p} * kItemSlice;
        body(begin, std::min(n, begin + kItemSlice));
    });
}

// Triangles per slice of the pool's quadric sums: fixed, so which vertices
// a slice sums does not depend on the thread count.
constexpr int64_t kQuadricSlice = 16384;

// True when triangles a and b lie in one slice of kQuadricSlice.
bool in_one_slice(int64_t a, int64_t b) { return a / kQuadricSlice == b / kQuadricSlice; }

void atomic_min(int32_t& slot, int32_t value) {
    int32_t current = __atomic_load_n(&slot, __ATOMIC_RELAXED);
    while (value < current &&
           !__atomic_compare_exchange_n(&slot, &current, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Area-weighted quadric of the triangle's plane, from its first corner.
Quadric face_quadric(const Vector3& p0, const Vector3& p1, const Vector3& p2) {
    const Vector3 n = cross(p1 - p0, p2 - p0);
    const double len = length(n);
    if (!(len > 0.0)) return quadric_zero();
    const Vector3 u = n * (1.0 / len);
    const double d = -dot(u, p0);
    Quadric q = quadric_from_plane(u.x, u.y, u.z, d);
    const double area = 0.5 * len;
    for (double& c : q.m) c *= area;
    return q;
}

// Quadric of the plane through the border edge (p, other) at right angles
// to its triangle, weighted by the squared edge length so that it is an
// area like the face quadrics.
Quadric border_quadric(const Vector3& p, const Vector3& other, const Vector3& face_normal, double weight) {
    const Vector3 e = other - p;
    const Vector3 n = cross(e, face_normal);
    const double len = length(n);
    if (!(len > 0.0)) return quadric_zero();
    const Vector3 u = n * (1.0 / len);
    Quadric q = quadric_from_plane(u.x, u.y, u.z, -dot(u, p));
    const double w = weight * dot(e, e);
    for (double& c : q.m) c *= w;
    return q;
}

uint64_t position_hash(const double* p) {
    uint64_t bits[3];
    std::memcpy(bits, p, sizeof bits);
    uint64_t h = bits[0] * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ bits[1]) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 32) ^ bits[2]) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

bool same_position(const double* p, const double* q) { return std::memcmp(p, q, 3 * sizeof(double)) == 0; }

}  // namespace

int64_t weld_corners(const double* positions, int64_t vertex_count, const int32_t* faces, int64_t face_count,
                     const Workers& workers, Buffer<int32_t>& welded, int64_t& peak_bytes) {
    welded.clear();
    if (vertex_count == 0) return 0;
    // A table of positions: each slot ends up holding some vertex at its
    // position (whichever claimed it first); lowest[] then takes the least
    // vertex index per slot, which no claiming order changes.
    size_t size = 16;
    while (size < static_cast<size_t>(2 * vertex_count)) size <<= 1;
    const uint64_t mask = size - 1;
    Buffer<int32_t> table(size);
    for_items(workers, static_cast<int64_t>(size), [&](int64_t begin, int64_t end) {
        std::fill(table.begin() + begin, table.begin() + end, -1);
    });
    Buffer<int32_t> slot_of(static_cast<size_t>(vertex_count));
    peak_bytes = std::max(peak_bytes, int64_t(table.capacity() + slot_of.capacity()) * 4);
    for_items(workers, vertex_count, [&](int64_t begin, int64_t end) {
        for (int64_t v = begin; v < end; ++v) {
            const double* p = positions + 3 * v;
            uint64_t slot = position_hash(p) & mask;
            for (;;) {
                int32_t held = __atomic_load_n(&table[slot], __ATOMIC_RELAXED);
                if (held < 0) {
                    if (__atomic_compare_exchange_n(&table[slot], &held, static_cast<int32_t>(v), false,
                                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
                        break;
                    }
                }
                if (held >= 0 && same_position(positions + 3 * int64_t{held}, p)) break;
                if (held >= 0) slot = (slot + 1) & mask;
            }
            slot_of[static_cast<size_t>(v)] = static_cast<int32_t>(slot);
        }
    });
    // The same storage, reused: every slot becomes the least vertex at it.
    Buffer<int32_t>& lowest = table;
    for_items(workers, static_cast<int64_t>(size), [&](int64_t begin, int64_t end) {
        std::fill(lowest.begin() + begin, lowest.begin() + end, INT32_MAX);
    });
    for_items(workers, vertex_count, [&](int64_t begin, int64_t end) {
        for (int64_t v = begin; v < end; ++v) atomic_min(lowest[static_cast<size_t>(slot_of[static_cast<size_t>(v)])], static_cast<int32_t>(v));
    });
    int64_t merged = 0;
    std::vector<int64_t> piece_merged(static_cast<size_t>(piece_count(vertex_count)), 0);
    for_pieces(workers, vertex_count, [&](int64_t begin, int64_t end) {
        int64_t count = 0;
        for (int64_t v = begin; v < end; ++v) {
            int32_t& s = slot_of[static_cast<size_t>(v)];
            s = lowest[static_cast<size_t>(s)];
            count += s != v;
        }
        piece_merged[static_cast<size_t>(piece_index(vertex_count, begin))] = count;
    });
    for (int64_t c : piece_merged) merged += c;
    if (merged == 0) return 0;
    release(workers, table);
    welded.resize(static_cast<size_t>(3 * face_count));
    peak_bytes = std::max(peak_bytes, int64_t(welded.capacity() + slot_of.capacity()) * 4);
    for_items(workers, 3 * face_count, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) welded[static_cast<size_t>(i)] = slot_of[static_cast<size_t>(faces[i])];
    });
    return merged;
}

int64_t build_work_mesh(const double* positions, int64_t vertex_count, const int32_t* faces, int64_t face_count,
                        const RegionOptions& options, const Workers& workers, WorkMesh& mesh, int64_t& peak_bytes,
                        Buffer<int32_t>* spent) {
    const Workers& w = workers;
    const int64_t spent_bytes = spent != nullptr ? int64_t(spent->capacity()) * 4 : 0;
    auto note = [&](int64_t bytes) { peak_bytes = std::max(peak_bytes, spent_bytes + bytes); };
    const int64_t pieces = piece_count(face_count);

    // Bounding box of the used vertices' positions (min and max are exact,
    // so their order of combination does not matter).
    std::vector<std::array<double, 6>> piece_box(static_cast<size_t>(pieces));
    std::vector<int64_t> kept(static_cast<size_t>(pieces), 0);
    for_pieces(w, face_count, [&](int64_t begin, int64_t end) {
        std::array<double, 6> box{kInfinity, kInfinity, kInfinity, -kInfinity, -kInfinity, -kInfinity};
        int64_t count = 0;
        for (int64_t f = begin; f < end; ++f) {
            const int32_t* c = faces + 3 * f;
            if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
            ++count;
            for (int k = 0; k < 3; ++k) {
                const double* p = positions + 3 * int64_t{c[k]};
                for (int a = 0; a < 3; ++a) {
                    box[a] = std::min(box[a], p[a]);
                    box[3 + a] = std::max(box[3 + a], p[a]);
                }
            }
        }
        piece_box[static_cast<size_t>(piece_index(face_count, begin))] = box;
        kept[static_cast<size_t>(piece_index(face_count, begin))] = count;
    });
    std::array<double, 6> box{kInfinity, kInfinity, kInfinity, -kInfinity, -kInfinity, -kInfinity};
    for (const auto& b : piece_box) {
        for (int a = 0; a < 3; ++a) {
            box[a] = std::min(box[a], b[a]);
            box[3 + a] = std::max(box[3 + a], b[3 + a]);
        }
    }
    std::vector<std::array<double, 6>>().swap(piece_box);
    const int64_t kept_count = exclusive_prefix(kept);
    double extent = 0.0;
    double largest = 0.0;
    for (int a = 0; a < 3 && kept_count > 0; ++a) {
        extent = std::max(extent, box[3 + a] - box[a]);
        largest = std::max(largest, std::max(std::fabs(box[a]), std::fabs(box[3 + a])));
    }
    // An extent past the largest double (corners beyond both -2^1023 and
    // 2^1023) is measured by the largest coordinate instead.
    int exponent = 0;
    const double reference = extent > 0.0 && extent < kInfinity ? extent : largest;
    if (reference > 0.0) std::frexp(reference, &exponent);
    mesh.scale_exponent = exponent;
    // The box and the centres below at the working scale: scaling by a power
    // of two is exact, so the codes are those of the input's units, and a
    // sum of three corners cannot overflow.
    const PowerOfTwo scale(-exponent);
    for (double& b : box) b = scale(b);
    extent = 0.0;
    for (int a = 0; a < 3 && kept_count > 0; ++a) extent = std::max(extent, box[3 + a] - box[a]);

    // Morton codes of the centres of the kept triangles, in input order.
    Buffer<KeyedFace> keyed(static_cast<size_t>(kept_count));
    std::vector<int64_t> bucket_count(static_cast<size_t>(pieces) << kBucketBits, 0);
    for_pieces(w, face_count, [&](int64_t begin, int64_t end) {
        const int64_t piece = piece_index(face_count, begin);
        int64_t out = kept[static_cast<size_t>(piece)];
        int64_t* counts = bucket_count.data() + (piece << kBucketBits);
        for (int64_t f = begin; f < end; ++f) {
            const int32_t* c = faces + 3 * f;
            if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
            uint64_t code = 0;
            for (int a = 0; a < 3; ++a) {
                const double centre = (scale(positions[3 * int64_t{c[0]} + a]) +
                                       scale(positions[3 * int64_t{c[1]} + a]) +
                                       scale(positions[3 * int64_t{c[2]} + a])) /
                                      3.0;
                code |= spread_bits(quantise(centre, box[a], extent)) << a;
            }
            keyed[static_cast<size_t>(out++)] = {code, static_cast<int32_t>(f)};
            ++counts[code >> (kCodeBits - kBucketBits)];
        }
    });

    // Bucket by the top bits (stable: pieces in order, faces in order within
    // a piece), then sort each bucket; the order is that of (code, face).
    const int64_t buckets = int64_t{1} << kBucketBits;
    std::vector<int64_t> bucket_start(static_cast<size_t>(buckets + 1), 0);
    {
        // Each piece's cursor in each bucket: the triangles of earlier
        // buckets, then those of earlier pieces in the same bucket. Groups of
        // consecutive buckets total their columns, one short serial prefix
        // runs over the groups, and each group then writes its cursors.
        const int64_t groups = std::min<int64_t>(64, piece_count(pieces * buckets));
        std::vector<int64_t> group_start(static_cast<size_t>(groups) + 1, 0);
        auto group_buckets = [&](int64_t g) { return std::make_pair(buckets * g / groups, buckets * (g + 1) / groups); };
        w.run(static_cast<int32_t>(groups), [&](int32_t g) {
            const auto range = group_buckets(g);
            int64_t total = 0;
            for (int64_t p = 0; p < pieces; ++p) {
                const int64_t* row = bucket_count.data() + (p << kBucketBits);
                for (int64_t b = range.first; b < range.second; ++b) total += row[b];
            }
            group_start[static_cast<size_t>(g) + 1] = total;
        });
        for (int64_t g = 0; g < groups; ++g) group_start[static_cast<size_t>(g) + 1] += group_start[static_cast<size_t>(g)];
        w.run(static_cast<int32_t>(groups), [&](int32_t g) {
            const auto range = group_buckets(g);
            int64_t total = group_start[static_cast<size_t>(g)];
            for (int64_t b = range.first; b < range.second; ++b) {
                bucket_start[static_cast<size_t>(b)] = total;
                for (int64_t p = 0; p < pieces; ++p) {
                    int64_t& c = bucket_count[static_cast<size_t>((p << kBucketBits) + b)];
                    const int64_t here = c;
                    c = total;
                    total += here;
                }
            }
        });
        bucket_start[static_cast<size_t>(buckets)] = group_start[static_cast<size_t>(groups)];
    }
    Buffer<KeyedFace> sorted(static_cast<size_t>(kept_count));
    note(int64_t((keyed.capacity() + sorted.capacity()) * sizeof(KeyedFace) + bucket_count.capacity() * 8));
    for_pieces(w, face_count, [&](int64_t begin, int64_t end) {
        const int64_t piece = piece_index(face_count, begin);
        const int64_t first = kept[static_cast<size_t>(piece)];
        const int64_t last = piece + 1 < pieces ? kept[static_cast<size_t>(piece + 1)] : kept_count;
        int64_t* cursor = bucket_count.data() + (piece << kBucketBits);
        (void)end;
        for (int64_t i = first; i < last; ++i) {
            const KeyedFace& k = keyed[static_cast<size_t>(i)];
            sorted[static_cast<size_t>(cursor[k.code >> (kCodeBits - kBucketBits)]++)] = k;
        }
    });
    release(w, keyed);
    std::vector<int64_t>().swap(bucket_count);
    // Buckets sorted in groups of consecutive buckets, a few groups a piece
    // (one group when the loop is one piece: no worker is woken for it).
    const int64_t kept_pieces_to_sort = piece_count(kept_count);
    const int64_t groups = kept_pieces_to_sort == 1 ? 1 : std::min(buckets, 8 * kept_pieces_to_sort);
    w.run(static_cast<int32_t>(groups), [&](int32_t g) {
        for (int64_t b = buckets * g / groups; b < buckets * (g + 1) / groups; ++b) {
            std::sort(sorted.begin() + bucket_start[static_cast<size_t>(b)],
                      sorted.begin() + bucket_start[static_cast<size_t>(b) + 1],
                      [](const KeyedFace& x, const KeyedFace& y) {
                          return x.code < y.code || (x.code == y.code && x.face < y.face);
                      });
        }
    });

    // Vertices numbered by their first use in the sorted triangles: the
    // first use of v is the least corner slot 3 i + k that names it.
    Buffer<int32_t> first_use(static_cast<size_t>(vertex_count));
    const bool serial_first = on_one_thread(w, kept_count);
    for_items(w, vertex_count, [&](int64_t begin, int64_t end) {
        std::fill(first_use.begin() + begin, first_use.begin() + end, INT32_MAX);
    });
    int64_t used_vertices = 0;
    std::vector<int64_t> new_in_piece;
    if (serial_first) {
        // On one thread the first use is the first corner met in slot
        // order: one pass numbers the vertices and rewrites the corners.
        mesh.faces.resize(static_cast<size_t>(kept_count));
        int32_t next = 0;
        for (int64_t i = 0; i < kept_count; ++i) {
            const int32_t* c = faces + 3 * int64_t{sorted[static_cast<size_t>(i)].face};
            Face& out = mesh.faces[static_cast<size_t>(i)];
            for (int k = 0; k < 3; ++k) {
                int32_t& id = first_use[static_cast<size_t>(c[k])];
                if (id == INT32_MAX) id = next++;
                out[k] = id;
            }
        }
        used_vertices = next;
        mesh.position.resize(static_cast<size_t>(used_vertices));
        note(int64_t(sorted.capacity() * sizeof(KeyedFace) + first_use.capacity() * 4) + mesh_bytes(mesh));
        for (int64_t v = 0; v < vertex_count; ++v) {
            const int32_t id = first_use[static_cast<size_t>(v)];
            if (id == INT32_MAX) continue;
            const double* p = positions + 3 * v;
            mesh.position[static_cast<size_t>(id)] = {scale(p[0]), scale(p[1]), scale(p[2])};
        }
    } else {
        // The corners in sorted order, still the input's vertex numbers: the
        // input is gathered once, and the passes below read them in order.
        mesh.faces.resize(static_cast<size_t>(kept_count));
        for_pieces(w, kept_count, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                const int32_t* c = faces + 3 * int64_t{sorted[static_cast<size_t>(i)].face};
                Face& out = mesh.faces[static_cast<size_t>(i)];
                for (int k = 0; k < 3; ++k) {
                    out[k] = c[k];
                    atomic_min(first_use[static_cast<size_t>(c[k])], static_cast<int32_t>(3 * i + k));
                }
            }
        });
        note(int64_t(sorted.capacity() * sizeof(KeyedFace) + first_use.capacity() * 4) + mesh_bytes(mesh));
        release(w, sorted);
        new_in_piece.assign(static_cast<size_t>(piece_count(kept_count)), 0);
        for_pieces(w, kept_count, [&](int64_t begin, int64_t end) {
            int64_t count = 0;
            for (int64_t i = begin; i < end; ++i) {
                const Face& c = mesh.faces[static_cast<size_t>(i)];
                for (int k = 0; k < 3; ++k) count += first_use[static_cast<size_t>(c[k])] == 3 * i + k;
            }
            new_in_piece[static_cast<size_t>(piece_index(kept_count, begin))] = count;
        });
        used_vertices = exclusive_prefix(new_in_piece);
        mesh.position.resize(static_cast<size_t>(used_vertices));
        // number[v]: v's new number, written by the piece that first uses v;
        // first_use stays as it is until every piece has compared against it.
        Buffer<int32_t> number(static_cast<size_t>(vertex_count));
        note(int64_t(first_use.capacity() + number.capacity()) * 4 + mesh_bytes(mesh));
        for_pieces(w, kept_count, [&](int64_t begin, int64_t end) {
            int64_t next = new_in_piece[static_cast<size_t>(piece_index(kept_count, begin))];
            for (int64_t i = begin; i < end; ++i) {
                const Face& c = mesh.faces[static_cast<size_t>(i)];
                for (int k = 0; k < 3; ++k) {
                    if (first_use[static_cast<size_t>(c[k])] != 3 * i + k) continue;
                    const double* p = positions + 3 * int64_t{c[k]};
                    mesh.position[static_cast<size_t>(next)] = {scale(p[0]), scale(p[1]), scale(p[2])};
                    number[static_cast<size_t>(c[k])] = static_cast<int32_t>(next);
                    ++next;
                }
            }
        });
        for_items(w, kept_count, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                for (int32_t& v : mesh.faces[static_cast<size_t>(i)]) v = number[static_cast<size_t>(v)];
            }
        });
        release(w, number);
    }
    release(w, sorted);
    release(w, first_use);
    // Neither `faces` nor `positions` is read from here on.
    if (spent != nullptr) release(w, *spent);
    if (options.input_spent != nullptr) options.input_spent(options.input_context);
    std::vector<int64_t>().swap(new_in_piece);

    // Each vertex's triangles, ascending (filled in any order, then sorted).
    const size_t nv = static_cast<size_t>(used_vertices);
    Buffer<int32_t> ring_start(nv + 1);
    for_items(w, static_cast<int64_t>(nv) + 1, [&](int64_t begin, int64_t end) {
        std::fill(ring_start.begin() + begin, ring_start.begin() + end, 0);
    });
    const bool serial = on_one_thread(w, kept_count);
    for_pieces(w, kept_count, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            for (int32_t v : mesh.faces[static_cast<size_t>(i)]) {
                int32_t& count = ring_start[static_cast<size_t>(v) + 1];
                if (serial) {
                    ++count;
                } else {
                    __atomic_fetch_add(&count, 1, __ATOMIC_RELAXED);
                }
            }
        }
    });
    // ring_start[v + 1] becomes the start of v's triangles and serves as
    // v's cursor while they are filled in: it ends at the start of v + 1.
    // Each piece of vertices sums its counts, and then turns them into
    // starts from the sum of the pieces before it.
    std::vector<int64_t> ring_before(static_cast<size_t>(piece_count(used_vertices)), 0);
    for_pieces(w, used_vertices, [&](int64_t begin, int64_t end) {
        int64_t sum = 0;
        for (int64_t v = begin; v < end; ++v) sum += ring_start[static_cast<size_t>(v) + 1];
        ring_before[static_cast<size_t>(piece_index(used_vertices, begin))] = sum;
    });
    exclusive_prefix(ring_before);
    for_pieces(w, used_vertices, [&](int64_t begin, int64_t end) {
        int32_t total = static_cast<int32_t>(ring_before[static_cast<size_t>(piece_index(used_vertices, begin))]);
        for (int64_t v = begin; v < end; ++v) {
            const int32_t count = ring_start[static_cast<size_t>(v) + 1];
            ring_start[static_cast<size_t>(v) + 1] = total;
            total += count;
        }
    });
    Buffer<int32_t> ring(static_cast<size_t>(3 * kept_count));
    for_pieces(w, kept_count, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            for (int32_t v : mesh.faces[static_cast<size_t>(i)]) {
                int32_t& next = ring_start[static_cast<size_t>(v) + 1];
                const int32_t at = serial ? next++ : __atomic_fetch_add(&next, 1, __ATOMIC_RELAXED);
                ring[static_cast<size_t>(at)] = static_cast<int32_t>(i);
            }
        }
    });

    mesh.quadric.resize(nv);
    mesh.flags.resize(nv);
    // Each vertex sums its triangles' quadrics in ascending triangle order
    // from zero. On one thread each triangle's quadric is made once and
    // added to its three corners in triangle order. On the pool the
    // triangles go in fixed slices, each making its triangles' quadrics once
    // and adding them, in order, to the corners whose triangles all lie in
    // the slice; the vertex loop below sums the rest (a vertex on the seam
    // of two slices) from its sorted ring. Either way the same bits.
    const bool scattered = w.threads() == 1;
    if (scattered) {
        std::fill(mesh.quadric.begin(), mesh.quadric.end(), quadric_zero());
        for (int64_t i = 0; i < kept_count; ++i) {
            const Face& t = mesh.faces[static_cast<size_t>(i)];
            const Quadric q = face_quadric(mesh.position[static_cast<size_t>(t[0])],
                                           mesh.position[static_cast<size_t>(t[1])],
                                           mesh.position[static_cast<size_t>(t[2])]);
            for (int32_t v : t) quadric_add(mesh.quadric[static_cast<size_t>(v)], q);
        }
    } else {
        // The rings were filled in any order: sorted, their ends are each
        // vertex's first and last triangle.
        for_items(w, used_vertices, [&](int64_t begin, int64_t end) {
            for (int64_t v = begin; v < end; ++v) {
                std::sort(ring.data() + ring_start[static_cast<size_t>(v)],
                          ring.data() + ring_start[static_cast<size_t>(v) + 1]);
            }
        });
        const int64_t slices = (kept_count + kQuadricSlice - 1) / kQuadricSlice;
        w.run(static_cast<int32_t>(slices), [&](int32_t s) {
            const int64_t begin = int64_t{s} * kQuadricSlice;
            const int64_t end = std::min(kept_count, begin + kQuadricSlice);
            for (int64_t i = begin; i < end; ++i) {
                const Face& t = mesh.faces[static_cast<size_t>(i)];
                const Quadric q = face_quadric(mesh.position[static_cast<size_t>(t[0])],
                                               mesh.position[static_cast<size_t>(t[1])],
                                               mesh.position[static_cast<size_t>(t[2])]);
                for (int32_t v : t) {
                    const int32_t first = ring[static_cast<size_t>(ring_start[static_cast<size_t>(v)])];
                    const int32_t last = ring[static_cast<size_t>(ring_start[static_cast<size_t>(v) + 1]) - 1];
                    if (!in_one_slice(first, last)) continue;
                    Quadric& into = mesh.quadric[static_cast<size_t>(v)];
                    if (first == i) into = quadric_zero();  // 0 + q, not q: the sum's signed zeros
                    quadric_add(into, q);
                }
            }
        });
    }
    peak_bytes = std::max(peak_bytes, int64_t(ring.capacity() + ring_start.capacity()) * 4 + mesh_bytes(mesh));
    const double border_weight = options.border_weight;
    // Border-plane quadrics price free and sliding borders alike; a kept
    // border is locked, a sliding one pinned.
    const bool planes = !options.preserve_border || options.slide_border;
    const uint8_t border_flag = options.preserve_border ? (options.slide_border ? kPinned : kLocked) : 0;
    for_items(w, used_vertices, [&](int64_t begin, int64_t end) {
        std::vector<int32_t> others;  // the other corners of v's triangles, two a triangle
        for (int64_t v = begin; v < end; ++v) {
            int32_t* first = ring.data() + ring_start[static_cast<size_t>(v)];
            int32_t* last = ring.data() + ring_start[static_cast<size_t>(v) + 1];
            // Filled in triangle order on one thread, sorted above on the pool.
            const bool summed = scattered || in_one_slice(*first, *(last - 1));
            Quadric q = summed ? mesh.quadric[static_cast<size_t>(v)] : quadric_zero();
            others.clear();
            for (const int32_t* f = first; f != last; ++f) {
                const Face& t = mesh.faces[static_cast<size_t>(*f)];
                if (!summed) {
                    quadric_add(q, face_quadric(mesh.position[static_cast<size_t>(t[0])],
                                                mesh.position[static_cast<size_t>(t[1])],
                                                mesh.position[static_cast<size_t>(t[2])]));
                }
                const int k = t[0] == v ? 0 : t[1] == v ? 1 : 2;
                others.push_back(t[kNextCorner[k]]);
                others.push_back(t[kNextCorner[kNextCorner[k]]]);
            }
            // Edge (v, x) has as many triangles as x appears in `others`.
            uint8_t flags = 0;
            for (size_t j = 0; j < others.size(); ++j) {
                const int32_t x = others[j];
                int32_t count = 0;
                for (int32_t y : others) count += y == x;
                if (count >= 3) flags |= kLocked;
                if (count != 1) continue;
                flags |= kBorder;
                if (!planes) continue;
                const Face& t = mesh.faces[static_cast<size_t>(first[j / 2])];
                const Vector3& p0 = mesh.position[static_cast<size_t>(t[0])];
                const Vector3 n = cross(mesh.position[static_cast<size_t>(t[1])] - p0,
                                        mesh.position[static_cast<size_t>(t[2])] - p0);
                const double len = length(n);
                if (len > 0.0) {
                    quadric_add(q, border_quadric(mesh.position[static_cast<size_t>(v)],
                                                  mesh.position[static_cast<size_t>(x)], n * (1.0 / len),
                                                  border_weight));
                }
            }
            if ((flags & kBorder) != 0) flags |= border_flag;
            mesh.quadric[static_cast<size_t>(v)] = q;
            mesh.flags[static_cast<size_t>(v)] = flags;
        }
    });
    release(w, ring);
    release(w, ring_start);
    mesh.owner.resize(nv);  // claimed afresh every round
    return face_count - kept_count;
}

}  // namespace regions
}  // namespace decimora
