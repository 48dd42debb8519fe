// The process-wide mesh store and the routines that move rows in and out of it.
#include "engine.h"

namespace decimora {

MeshStore mesh_store;

void load_mesh(const std::vector<VertexRow>& vertex_rows, const std::vector<FaceRow>& face_rows) {
    std::vector<MeshVertex>& vertices = mesh_store.vertices;
    std::vector<MeshTriangle>& triangles = mesh_store.triangles;

    // Reserve first: if either throws, nothing has been cleared yet.
    vertices.reserve(vertex_rows.size());
    triangles.reserve(face_rows.size());

    vertices.clear();
    triangles.clear();
    mesh_store.attributes.clear();

    MeshVertex v{};
    for (const VertexRow& row : vertex_rows) {
        v.position = {row[0], row[1], row[2]};
        vertices.push_back(v);
    }

    MeshTriangle t{};
    for (const FaceRow& row : face_rows) {
        t.corners[0] = row[0];
        t.corners[1] = row[1];
        t.corners[2] = row[2];
        triangles.push_back(t);
    }
}

std::vector<FaceRow> collect_faces() {
    const int32_t count = static_cast<int32_t>(mesh_store.triangles.size());
    std::vector<FaceRow> rows(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const MeshTriangle& t = mesh_store.triangles[i];
        rows[i] = {t.corners[0], t.corners[1], t.corners[2]};
    }
    return rows;
}

std::vector<VertexRow> collect_vertices() {
    const int32_t count = static_cast<int32_t>(mesh_store.vertices.size());
    std::vector<VertexRow> rows(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const Vector3& p = mesh_store.vertices[i].position;
        rows[i] = {p.x, p.y, p.z};
    }
    return rows;
}

std::vector<VertexRow> collect_normals() {
    const int32_t count = static_cast<int32_t>(mesh_store.triangles.size());
    std::vector<VertexRow> rows(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const Vector3& n = mesh_store.triangles[i].normal;
        rows[i] = {n.x, n.y, n.z};
    }
    return rows;
}

}  // namespace decimora
