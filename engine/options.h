// The one list of a run's options: every face that parses options, and the
// fuzz target that draws them, walks this table, so an option added to
// SimplifyOptions is added here once (one row, after the last) and reaches
// them all: the tool's keyword, its generated signature and the fuzzer.
//
// Defaults are SimplifyOptions' own member initialisers (those of
// pySimplify.simplify_mesh); a face may start from other defaults.
#pragma once

#include <cstdint>

#include "engine.h"

namespace decimora {

// `choice`: one of a list of names, held as its index in an int32_t member.
enum class OptionType { integer, real, truth, choice };

struct OptionRow {
    const char* name;  // the keyword both faces accept
    OptionType type;
    // The member the option sets: the one of its type (a choice's is the
    // integer one), the others null.
    int32_t SimplifyOptions::*integer;
    double SimplifyOptions::*real;
    bool SimplifyOptions::*truth;
    const char* doc;  // one line, for generated signatures and help
    // A choice's names, by value, ending with a null; null for other types.
    const char* const* choices;
};

// pySimplify.simplify_mesh's ten parameters come first, in its positional
// order; the rows after them are offered by the tool's call alone.
constexpr int kSimplifyMeshOptions = 10;

namespace option_rows {

constexpr OptionRow integer_row(const char* name, int32_t SimplifyOptions::*member, const char* doc) {
    return {name, OptionType::integer, member, nullptr, nullptr, doc, nullptr};
}
constexpr OptionRow real_row(const char* name, double SimplifyOptions::*member, const char* doc) {
    return {name, OptionType::real, nullptr, member, nullptr, doc, nullptr};
}
constexpr OptionRow truth_row(const char* name, bool SimplifyOptions::*member, const char* doc) {
    return {name, OptionType::truth, nullptr, nullptr, member, doc, nullptr};
}
constexpr OptionRow choice_row(const char* name, int32_t SimplifyOptions::*member, const char* const* choices,
                               const char* doc) {
    return {name, OptionType::choice, member, nullptr, nullptr, doc, choices};
}

}  // namespace option_rows

// The names of the collapse orders, by CollapseOrder value.
inline constexpr const char* kOrderNames[] = {"exact", "greedy", nullptr};
// The names of the border modes, by BorderMode value.
inline constexpr const char* kBorderNames[] = {"auto", "lock", "slide", "free", nullptr};

inline constexpr OptionRow kOptionRows[] = {
    option_rows::integer_row("target_count", &SimplifyOptions::target_count,
                             "stop once at most this many triangles are left"),
    option_rows::integer_row("update_rate", &SimplifyOptions::update_rate, "passes between two topology refreshes"),
    option_rows::real_row("aggressiveness", &SimplifyOptions::aggressiveness, "exponent of the threshold's growth"),
    option_rows::integer_row("max_iterations", &SimplifyOptions::max_iterations, "at most this many passes"),
    option_rows::truth_row("verbose", &SimplifyOptions::verbose, "a progress line every fifth pass"),
    option_rows::truth_row("lossless", &SimplifyOptions::lossless, "a fixed threshold and a refresh every pass"),
    option_rows::real_row("threshold_lossless", &SimplifyOptions::threshold_lossless,
                          "the fixed threshold of lossless runs"),
    option_rows::real_row("alpha", &SimplifyOptions::alpha,
                          "scale of the threshold: alpha * (iteration + K) ** aggressiveness"),
    option_rows::integer_row("K", &SimplifyOptions::K, "offset of the iteration in the threshold"),
    option_rows::truth_row("preserve_border", &SimplifyOptions::preserve_border,
                           "open-border vertices neither move nor merge"),
    option_rows::truth_row("keep_manifold", &SimplifyOptions::keep_manifold,
                           "refuse collapses that break the link condition"),
    option_rows::integer_row("threads", &SimplifyOptions::threads,
                             "engine threads; 0: DECIMORA_THREADS, else the usable CPUs"),
    option_rows::choice_row("order", &SimplifyOptions::order, kOrderNames,
                            "collapse order: 'exact' (pySimplify's threshold passes) or 'greedy' (cheapest edge "
                            "first over regions fixed by the mesh; the same bits at any thread count)"),
    option_rows::choice_row("border", &SimplifyOptions::border, kBorderNames,
                            "open borders: 'lock' (kept whole), 'slide' (kept in place, vertices along straight "
                            "runs may go; greedy order), 'free' (may move), or 'auto' (from preserve_border: "
                            "slide on the greedy order, lock on the exact one)"),
};

constexpr int kOptionCount = static_cast<int>(sizeof kOptionRows / sizeof kOptionRows[0]);

// Whether two names are equal, at compile time too: faces that single out a
// row by position check its name with it.
constexpr bool same_name(const char* a, const char* b) {
    return *a == *b && (*a == '\0' || same_name(a + 1, b + 1));
}

// Index of the row named `name`, or -1.
int option_index(const char* name);

}  // namespace decimora
