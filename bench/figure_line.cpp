/*
 * Turns a Figure into one printed line and supplies the statistics callers fill it with. The
 * printed ratio and the verdict both come from ratio_of, so they cannot disagree.
 */
#include "figure_line.hpp"

#include <algorithm>
#include <cstdio>

namespace pelter::bench {
namespace {

std::string number(double value) {
    char text[32];
    // The choice is made before rounding: 9.9996 prints as 10.000, but 10 as 10.0.
    std::snprintf(text, sizeof text, value < 10 ? "%.3f" : "%.1f", value);
    return text;
}

// A baseline of 0 or less gives 0 instead of a division by zero; figure_line then prints n/a.
double ratio_of(const Figure& figure) { return figure.baseline > 0 ? figure.value / figure.baseline : 0; }

}  // namespace

// Takes a copy, so sorting leaves the caller's rounds in order.
double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const std::size_t middle = samples.size() / 2;
    if (samples.size() % 2 == 1) return samples[middle];
    // For 1, 2, 4, 9 this is (2 + 4) / 2 = 3.
    return (samples[middle - 1] + samples[middle]) / 2;
}

// Neither list may be empty: the extremes are dereferenced unchecked.
std::string spread(const std::vector<double>& value, const std::vector<double>& baseline) {
    char text[160];
    std::snprintf(text, sizeof text, " (rounds %.3f to %.3f s, baseline %.3f to %.3f s)",
                  *std::ranges::min_element(value), *std::ranges::max_element(value),
                  *std::ranges::min_element(baseline), *std::ranges::max_element(baseline));
    return text;
}

bool met(const Figure& figure) {
    const double checked = figure.target_on == TargetOn::Ratio ? ratio_of(figure) : figure.value;
    // The bound is inclusive, so a value equal to the target passes.
    return checked <= figure.target;
}

std::string figure_line(const Figure& figure) {
    std::string line = figure.name + ": " + number(figure.value) + " " + figure.unit;
    line += "  baseline " + number(figure.baseline) + " " + figure.unit + " (" + figure.baseline_name + ")";
    line += "  ratio " + (figure.baseline > 0 ? number(ratio_of(figure)) : std::string("n/a"));
    line += "  target ";
    line += figure.target_on == TargetOn::Ratio ? "ratio <= " + number(figure.target)
                                                : "<= " + number(figure.target) + " " + figure.unit;
    line += met(figure) ? "  PASS" : "  MISS";
    return line;
}

void print_figure(const Figure& figure) {
    std::printf("%s\n", figure_line(figure).c_str());
    std::fflush(stdout);
}

}  // namespace pelter::bench
