// Reads numbers from standard input, one per line, and prints
// "MEDIAN LOW HIGH": their median and its 95 % bootstrap interval (the 2.5th
// and 97.5th percentiles of the medians of 10,000 resamples of the same
// size, drawn with replacement; a fixed seed, so that the same numbers give
// the same interval). Used on paired figures: one number per pair, such as
// the ratio of a vorex run to the floor run beside it.
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr int k_resamples = 10000;
constexpr double k_low_quantile = 0.025;
constexpr double k_high_quantile = 0.975;
constexpr unsigned k_seed = 19;

// The median of values (reordered in place).
double median(std::vector<double>& values) {
    const size_t n = values.size();
    const size_t middle = n / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(middle), values.end());
    const double upper = values[middle];
    if (n % 2 == 1) {
        return upper;
    }
    const double lower =
        *std::max_element(values.begin(), values.begin() + static_cast<long>(middle));
    return (lower + upper) / 2;
}

}  // namespace

int main() {
    std::vector<double> values;
    double value = 0;
    while (std::scanf("%lf", &value) == 1) {
        values.push_back(value);
    }
    if (values.empty()) {
        std::fprintf(stderr, "median_interval: no numbers\n");
        return 1;
    }
    std::vector<double> work = values;
    const double centre = median(work);

    std::mt19937_64 random(k_seed);
    std::uniform_int_distribution<size_t> pick(0, values.size() - 1);
    std::vector<double> medians;
    medians.reserve(k_resamples);
    for (int r = 0; r < k_resamples; ++r) {
        for (double& v : work) {
            v = values[pick(random)];
        }
        medians.push_back(median(work));
    }
    std::sort(medians.begin(), medians.end());
    const auto at = [&](double q) {
        const size_t i = static_cast<size_t>(q * (k_resamples - 1) + 0.5);
        return medians[i];
    };
    std::printf("%.6f %.6f %.6f\n", centre, at(k_low_quantile), at(k_high_quantile));
    return 0;
}
