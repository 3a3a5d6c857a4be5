#include "theia/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace theia {

Sampler::Sampler(const RansacSettings &settings, int minNumSamples)
    : rng_(settings.rng ? settings.rng : std::make_shared<RandomNumberGenerator>()),
      minNumSamples_(minNumSamples) {}

RandomSampler::RandomSampler(const RansacSettings &settings, int minNumSamples)
    : Sampler(settings, minNumSamples) {}

bool RandomSampler::Initialize(int numDataPoints) {
    if (numDataPoints < minNumSamples_ || minNumSamples_ < 0) return false;
    permutation_.resize(static_cast<std::size_t>(numDataPoints));
    for (int i = 0; i < numDataPoints; ++i) permutation_[static_cast<std::size_t>(i)] = i;
    return true;
}

bool RandomSampler::Sample(std::vector<int> *indices) {
    const int n = static_cast<int>(permutation_.size());
    if (n < minNumSamples_) return false;
    indices->reserve(static_cast<std::size_t>(minNumSamples_));
    for (int i = 0; i < minNumSamples_; ++i) {
        const int j = rng_->RandomInteger(i, n - 1);
        std::swap(permutation_[static_cast<std::size_t>(i)], permutation_[static_cast<std::size_t>(j)]);
        indices->push_back(permutation_[static_cast<std::size_t>(i)]);
    }
    return true;
}

ProsacSampler::ProsacSampler(const RansacSettings &settings, int minNumSamples)
    : Sampler(settings, minNumSamples) {}

bool ProsacSampler::Initialize(int numDataPoints) {
    // With fewer data than the sample size no sample of distinct indices exists,
    // and drawing one would never end.
    if (numDataPoints < minNumSamples_ || minNumSamples_ < 1) return false;
    numDataPoints_ = numDataPoints;
    sampleNumber_ = 1;
    schedule_ = ProsacSchedule(minNumSamples_, numDataPoints_);
    return true;
}

ProsacSampler::ProsacSchedule::ProsacSchedule(int m, int bigN) : prefix(m) {
    // Samples, out of a run of 20000, expected to be drawn from the top m data.
    tn = 20000.0;
    for (int k = 0; k < m; ++k) tn *= static_cast<double>(m - k) / static_cast<double>(bigN - k);
}

void ProsacSampler::ProsacSchedule::advance(int t, int m, int bigN) {
    // T' grows by at least one per step and starts at 1, so t > T' holds at most
    // once per sample number: advancing twice to the same t changes nothing.
    if (t > tPrime && prefix < bigN) {
        const double tNext = (prefix + 1) * tn / (prefix + 1 - m);
        tPrime += std::ceil(tNext - tn);
        tn = tNext;
        ++prefix;
    }
}

int ProsacSampler::PrefixSize(int t) const {
    ProsacSchedule schedule(minNumSamples_, numDataPoints_);
    for (int i = 1; i <= t; ++i) schedule.advance(i, minNumSamples_, numDataPoints_);
    return schedule.prefix;
}

bool ProsacSampler::Sample(std::vector<int> *indices) {
    const int m = minNumSamples_;
    if (numDataPoints_ < m || m < 1) return false;
    // The schedule stands at sample number sampleNumber_ - 1; one step brings it here.
    schedule_.advance(sampleNumber_, m, numDataPoints_);
    const int n = schedule_.prefix;
    const double tPrime = schedule_.tPrime;

    const std::size_t start = indices->size();
    indices->reserve(start + static_cast<std::size_t>(m));
    auto drawDistinct = [&](int count, int upper) {
        for (int k = 0; k < count; ++k) {
            int value;
            do {
                value = rng_->RandomInteger(0, upper);
            } while (std::find(indices->begin() + static_cast<std::ptrdiff_t>(start), indices->end(), value) !=
                     indices->end());
            indices->push_back(value);
        }
    };
    if (sampleNumber_ > tPrime) {
        drawDistinct(m, n - 1);
    } else {
        drawDistinct(m - 1, n - 2);
        indices->push_back(n - 1);
    }
    if (indices->size() - start != static_cast<std::size_t>(m)) return false;
    ++sampleNumber_;
    return true;
}

ExhaustiveSampler::ExhaustiveSampler(const RansacSettings &settings, int minNumSamples)
    : Sampler(settings, minNumSamples) {}

bool ExhaustiveSampler::Initialize(int numDataPoints) {
    // Samples are index pairs: an estimator that needs another sample size would
    // read past the sample.
    if (minNumSamples_ != 2 || numDataPoints < 2) {
        numDataPoints_ = 0;
        return false;
    }
    numDataPoints_ = numDataPoints;
    // A pair kept from a run on more data may not fit this run.
    if (j_ >= numDataPoints_ || i_ >= j_) {
        i_ = 0;
        j_ = 1;
    }
    return true;
}

bool ExhaustiveSampler::Sample(std::vector<int> *indices) {
    if (numDataPoints_ < 2) return false;
    indices->push_back(i_);
    indices->push_back(j_);
    ++j_;
    if (j_ >= numDataPoints_) {
        ++i_;
        if (i_ >= numDataPoints_ - 1) i_ = 0;
        j_ = i_ + 1;
    }
    return true;
}

}  // namespace theia
