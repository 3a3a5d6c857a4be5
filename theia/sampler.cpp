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
    convergenceIterations_ = 20000;
    sampleNumber_ = 1;
    return true;
}

namespace {

// The growth function of PROSAC: the prefix size n and the sample number T' up to
// which that prefix is used, replayed from the start for sample number t.
void prosacSchedule(int m, int bigN, int convergence, int t, int *prefix, double *tPrime) {
    double tn = convergence;
    for (int k = 0; k < m; ++k) tn *= static_cast<double>(m - k) / static_cast<double>(bigN - k);
    int n = m;
    double tp = 1.0;
    for (int i = 1; i <= t; ++i) {
        if (i > tp && n < bigN) {
            const double tNext = (n + 1) * tn / (n + 1 - m);
            tp += std::ceil(tNext - tn);
            tn = tNext;
            ++n;
        }
    }
    *prefix = n;
    *tPrime = tp;
}

}  // namespace

int ProsacSampler::PrefixSize(int t) const {
    int n = 0;
    double tp = 0.0;
    prosacSchedule(minNumSamples_, numDataPoints_, convergenceIterations_, t, &n, &tp);
    return n;
}

bool ProsacSampler::Sample(std::vector<int> *indices) {
    const int m = minNumSamples_;
    if (numDataPoints_ < m || m < 1) return false;
    int n = 0;
    double tPrime = 0.0;
    prosacSchedule(m, numDataPoints_, convergenceIterations_, sampleNumber_, &n, &tPrime);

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
