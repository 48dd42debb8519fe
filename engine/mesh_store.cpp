// The bulk copies of rows into a store and out of it.
#include "engine.h"
#include "parallel.h"

namespace decimora {

// Views a vector of rows as a strided table without copying: start address, row count, bytes from
// row to row, bytes from number to number. For FaceRow the two steps are 12 and 4. The table only
// points into the vector, which must outlive it.
template <typename T, typename Row>
static RowTable<T> table_of(const std::vector<Row>& rows) {
    return {reinterpret_cast<const char*>(rows.data()), static_cast<int64_t>(rows.size()),
            static_cast<int64_t>(sizeof(Row)), static_cast<int64_t>(sizeof(T))};
}

void load_mesh(MeshStore& store, const RowTable<double>& vertex_rows, const RowTable<int32_t>& face_rows) {
    std::vector<MeshVertex>& vertices = store.vertices;
    std::vector<MeshTriangle>& triangles = store.triangles;
    const size_t vertex_count = static_cast<size_t>(vertex_rows.rows);
    const size_t triangle_count = static_cast<size_t>(face_rows.rows);

    // Reserve first: if either throws, nothing has been cleared yet.
    vertices.reserve(vertex_count);
    triangles.reserve(triangle_count);

    // Emptied rather than overwritten, so that the resize below value-initialises every record: no
    // removed flag or reference count of a previous mesh survives in the fields that loading does
    // not set.
    vertices.clear();
    triangles.clear();

    // One thread appends; several size the arrays (no allocation: the room
    // is reserved) and fill pieces of them.
    const Pieces vertex_pieces(vertex_rows.rows, piece_size_for(store.workers, vertex_rows.rows));
    // An empty table lands here too: its piece size is 1, which gives (0 + 1 - 1) / 1 = 0 pieces,
    // and the loop appends nothing.
    if (vertex_pieces.count <= 1) {
        MeshVertex v{};
        for (int64_t i = 0; i < vertex_rows.rows; ++i) {
            v.position = {vertex_rows.at(i, 0), vertex_rows.at(i, 1), vertex_rows.at(i, 2)};
            vertices.push_back(v);
        }
    } else {
        vertices.resize(vertex_count);
        MeshVertex* out = vertices.data();
        for_each_piece(store.workers, vertex_pieces, [&](int32_t p) {
            for (int64_t i = vertex_pieces.begin(p); i < vertex_pieces.end(p); ++i) {
                out[i].position = {vertex_rows.at(i, 0), vertex_rows.at(i, 1), vertex_rows.at(i, 2)};
            }
        });
    }

    // Faces are cut up separately from the vertices, so one array may fill in parallel and the
    // other not. With the default bound of 131072 items and four threads, 100000 vertices stay one
    // piece, while 200000 faces get pieces of 32768, the smallest allowed, hence seven.
    const Pieces face_pieces(face_rows.rows, piece_size_for(store.workers, face_rows.rows));
    if (face_pieces.count <= 1) {
        MeshTriangle t{};
        for (int64_t i = 0; i < face_rows.rows; ++i) {
            t.corners[0] = face_rows.at(i, 0);
            t.corners[1] = face_rows.at(i, 1);
            t.corners[2] = face_rows.at(i, 2);
            triangles.push_back(t);
        }
    } else {
        triangles.resize(triangle_count);
        MeshTriangle* out = triangles.data();
        for_each_piece(store.workers, face_pieces, [&](int32_t p) {
            for (int64_t i = face_pieces.begin(p); i < face_pieces.end(p); ++i) {
                out[i].corners[0] = face_rows.at(i, 0);
                out[i].corners[1] = face_rows.at(i, 1);
                out[i].corners[2] = face_rows.at(i, 2);
            }
        });
    }
}

void load_mesh(MeshStore& store, const std::vector<VertexRow>& vertex_rows, const std::vector<FaceRow>& face_rows) {
    load_mesh(store, table_of<double>(vertex_rows), table_of<int32_t>(face_rows));
}

// Calls row(i, out_offset) for every triangle (or vertex) i, in pieces.
template <typename Row>
static void for_each_row(const Workers& workers, size_t count, const Row& row) {
    parallel_for(workers, static_cast<int64_t>(count), [&](int64_t begin, int64_t end) {
        // Row i owns slots 3i to 3i + 2 (row 5 owns 15 to 17), so pieces write disjoint data, as
        // run_tasks requires.
        for (int64_t i = begin; i < end; ++i) row(static_cast<size_t>(i), 3 * static_cast<size_t>(i));
    });
}

// Writes every stored triangle without looking at its removed flag, so pack_mesh has to run first
// if dropped triangles are to stay out. The caller provides room for three numbers per triangle.
void write_faces(const MeshStore& store, int32_t* out) {
    const MeshTriangle* triangles = store.triangles.data();
    for_each_row(store.workers, store.triangles.size(), [&](size_t i, size_t at) {
        out[at] = triangles[i].corners[0];
        out[at + 1] = triangles[i].corners[1];
        out[at + 2] = triangles[i].corners[2];
    });
}

void write_vertices(const MeshStore& store, double* out) {
    const MeshVertex* vertices = store.vertices.data();
    for_each_row(store.workers, store.vertices.size(), [&](size_t i, size_t at) {
        out[at] = vertices[i].position.x;
        out[at + 1] = vertices[i].position.y;
        out[at + 2] = vertices[i].position.z;
    });
}

// Normals go out as stored, row i belonging to face i of write_faces. After collapses they match
// the final shapes only once pack_mesh has recomputed them.
void write_normals(const MeshStore& store, double* out) {
    const MeshTriangle* triangles = store.triangles.data();
    for_each_row(store.workers, store.triangles.size(), [&](size_t i, size_t at) {
        out[at] = triangles[i].normal.x;
        out[at + 1] = triangles[i].normal.y;
        out[at + 2] = triangles[i].normal.z;
    });
}

// The collect functions cast row vectors to plain number arrays; padding in either type would
// shift the numbers after it.
static_assert(sizeof(FaceRow) == 3 * sizeof(int32_t) && sizeof(VertexRow) == 3 * sizeof(double),
              "row arrays are flat");

// Gives the output of write_faces and write_normals together, but visits each triangle record
// once.
void write_faces_and_normals(const MeshStore& store, int32_t* faces_out, double* normals_out) {
    const MeshTriangle* triangles = store.triangles.data();
    for_each_row(store.workers, store.triangles.size(), [&](size_t i, size_t at) {
        const MeshTriangle& t = triangles[i];
        faces_out[at] = t.corners[0];
        faces_out[at + 1] = t.corners[1];
        faces_out[at + 2] = t.corners[2];
        normals_out[at] = t.normal.x;
        normals_out[at + 1] = t.normal.y;
        normals_out[at + 2] = t.normal.z;
    });
}

// Sized up front because the writer fills slots by index, possibly from several threads, and never
// appends.
std::vector<FaceRow> collect_faces(const MeshStore& store) {
    std::vector<FaceRow> rows(store.triangles.size());
    write_faces(store, reinterpret_cast<int32_t*>(rows.data()));
    return rows;
}

std::vector<VertexRow> collect_vertices(const MeshStore& store) {
    std::vector<VertexRow> rows(store.vertices.size());
    write_vertices(store, reinterpret_cast<double*>(rows.data()));
    return rows;
}

std::vector<VertexRow> collect_normals(const MeshStore& store) {
    std::vector<VertexRow> rows(store.triangles.size());
    write_normals(store, reinterpret_cast<double*>(rows.data()));
    return rows;
}

}  // namespace decimora
