// The process-wide store, and the bulk copies of rows in and out of it.
#include "engine.h"

namespace decimora {

MeshStore mesh_store;

template <typename T, typename Row>
static RowTable<T> table_of(const std::vector<Row>& rows) {
    return {reinterpret_cast<const char*>(rows.data()), static_cast<int64_t>(rows.size()),
            static_cast<int64_t>(sizeof(Row)), static_cast<int64_t>(sizeof(T))};
}

void load_mesh(const RowTable<double>& vertex_rows, const RowTable<int32_t>& face_rows) {
    std::vector<MeshVertex>& vertices = mesh_store.vertices;
    std::vector<MeshTriangle>& triangles = mesh_store.triangles;
    const size_t vertex_count = static_cast<size_t>(vertex_rows.rows);
    const size_t triangle_count = static_cast<size_t>(face_rows.rows);

    // Reserve first: if either throws, nothing has been cleared yet.
    vertices.reserve(vertex_count);
    triangles.reserve(triangle_count);

    vertices.clear();
    triangles.clear();
    mesh_store.attributes.clear();

    MeshVertex v{};
    for (int64_t i = 0; i < vertex_rows.rows; ++i) {
        v.position = {vertex_rows.at(i, 0), vertex_rows.at(i, 1), vertex_rows.at(i, 2)};
        vertices.push_back(v);
    }

    MeshTriangle t{};
    for (int64_t i = 0; i < face_rows.rows; ++i) {
        t.corners[0] = face_rows.at(i, 0);
        t.corners[1] = face_rows.at(i, 1);
        t.corners[2] = face_rows.at(i, 2);
        triangles.push_back(t);
    }
}

void load_mesh(const std::vector<VertexRow>& vertex_rows, const std::vector<FaceRow>& face_rows) {
    load_mesh(table_of<double>(vertex_rows), table_of<int32_t>(face_rows));
}

void write_faces(int32_t* out) {
    for (const MeshTriangle& t : mesh_store.triangles) {
        out[0] = t.corners[0];
        out[1] = t.corners[1];
        out[2] = t.corners[2];
        out += 3;
    }
}

void write_vertices(double* out) {
    for (const MeshVertex& v : mesh_store.vertices) {
        out[0] = v.position.x;
        out[1] = v.position.y;
        out[2] = v.position.z;
        out += 3;
    }
}

void write_normals(double* out) {
    for (const MeshTriangle& t : mesh_store.triangles) {
        out[0] = t.normal.x;
        out[1] = t.normal.y;
        out[2] = t.normal.z;
        out += 3;
    }
}

static_assert(sizeof(FaceRow) == 3 * sizeof(int32_t) && sizeof(VertexRow) == 3 * sizeof(double),
              "row arrays are flat");

void write_faces_and_normals(int32_t* faces_out, double* normals_out) {
    for (const MeshTriangle& t : mesh_store.triangles) {
        faces_out[0] = t.corners[0];
        faces_out[1] = t.corners[1];
        faces_out[2] = t.corners[2];
        normals_out[0] = t.normal.x;
        normals_out[1] = t.normal.y;
        normals_out[2] = t.normal.z;
        faces_out += 3;
        normals_out += 3;
    }
}

std::vector<FaceRow> collect_faces() {
    std::vector<FaceRow> rows(mesh_store.triangles.size());
    write_faces(reinterpret_cast<int32_t*>(rows.data()));
    return rows;
}

std::vector<VertexRow> collect_vertices() {
    std::vector<VertexRow> rows(mesh_store.vertices.size());
    write_vertices(reinterpret_cast<double*>(rows.data()));
    return rows;
}

std::vector<VertexRow> collect_normals() {
    std::vector<VertexRow> rows(mesh_store.triangles.size());
    write_normals(reinterpret_cast<double*>(rows.data()));
    return rows;
}

}  // namespace decimora
