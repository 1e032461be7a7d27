// One printed line per benchmark figure: the value, the baseline measured in
// the same run, their ratio, the target and whether it is met.
#pragma once

#include <string>
#include <vector>

namespace pelter::bench {

// What the target applies to: the ratio value/baseline or the value itself.
enum class TargetOn { Ratio, Value };

struct Figure {
    std::string name;
    std::string unit;  // of value and baseline, e.g. "s", "ms", "MiB", "%"
    double value = 0;
    double baseline = 0;
    TargetOn target_on = TargetOn::Ratio;
    double target = 0;  // upper bound
    std::string baseline_name;
};

double median(std::vector<double> samples);
// The spread of the rounds behind a median, for the figure's name: the
// fastest and the slowest round of the value's side and of the baseline's.
std::string spread(const std::vector<double>& value, const std::vector<double>& baseline);
bool met(const Figure& figure);
std::string figure_line(const Figure& figure);
void print_figure(const Figure& figure);

}  // namespace pelter::bench
