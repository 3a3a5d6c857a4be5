#ifndef LUMORIX_THEIA_SAMPLER_HPP
#define LUMORIX_THEIA_SAMPLER_HPP

// Samplers of sample consensus: they choose the indices of each minimal sample.
//
// A sampler belongs to one engine and is used by that engine's thread. Its random
// numbers come from the engine of the calling thread (see random.hpp).

#include <memory>
#include <vector>

#include "theia/random.hpp"
#include "theia/ransac_settings.hpp"

namespace theia {

class Sampler {
public:
    /// Reads only `settings.rng`: shares that handle, or, when it is empty, makes a
    /// new default handle (which reseeds this thread's engine from the clock).
    /// `minNumSamples` is the number of indices per sample (m).
    Sampler(const RansacSettings &settings, int minNumSamples);
    virtual ~Sampler() = default;

    /// Prepares a run over `numDataPoints` data. Returns false when no valid sample
    /// can be drawn from that many data (fewer than the sample size).
    virtual bool Initialize(int numDataPoints) = 0;

    /// Appends one sample's indices to `indices` (cleared by the caller). Returns
    /// false when no valid sample was made.
    virtual bool Sample(std::vector<int> *indices) = 0;

    int minNumSamples() const { return minNumSamples_; }

protected:
    std::shared_ptr<RandomNumberGenerator> rng_;
    int minNumSamples_;
};

/// Uniform random samples by a partial Fisher-Yates shuffle of a permutation that
/// persists between the samples of one run (rebuilt by Initialize).
class RandomSampler final : public Sampler {
public:
    RandomSampler(const RansacSettings &settings, int minNumSamples);
    /// False when numDataPoints < m.
    bool Initialize(int numDataPoints) override;
    bool Sample(std::vector<int> *indices) override;

private:
    std::vector<int> permutation_;
};

/// PROSAC: progressive samples from data sorted best first (the caller's duty).
/// Every Initialize restarts the schedule: the first sample is the top m data.
class ProsacSampler final : public Sampler {
public:
    ProsacSampler(const RansacSettings &settings, int minNumSamples);
    /// False when numDataPoints < m.
    bool Initialize(int numDataPoints) override;
    bool Sample(std::vector<int> *indices) override;

    /// Size of the prefix of the data that sample number t (1-based) of a run draws
    /// from. Exposed for tests.
    int PrefixSize(int t) const;

private:
    // The growth function of PROSAC: the prefix size n and the sample number T' up
    // to which that prefix is used, stepped one sample number at a time.
    struct ProsacSchedule {
        ProsacSchedule() = default;
        ProsacSchedule(int m, int bigN);
        // Steps to sample number t, given the state of sample number t - 1.
        void advance(int t, int m, int bigN);
        int prefix = 0;
        double tn = 0.0;
        double tPrime = 1.0;
    };

    int numDataPoints_ = 0;
    int sampleNumber_ = 1;
    ProsacSchedule schedule_;
};

/// Every index pair in turn: (0,1), (0,2), ..., (0,n-1), (1,2), ..., (n-2,n-1),
/// then again (0,1). The pair carries over from run to run of the same engine.
/// Samples always hold two indices, so the sampler serves only estimators whose
/// sample size is 2.
class ExhaustiveSampler final : public Sampler {
public:
    ExhaustiveSampler(const RansacSettings &settings, int minNumSamples);
    /// False when numDataPoints < 2 or the sample size is not 2. Restarts at (0,1)
    /// when the kept pair does not fit numDataPoints.
    bool Initialize(int numDataPoints) override;
    /// False when fewer than two data were announced.
    bool Sample(std::vector<int> *indices) override;

private:
    int numDataPoints_ = 0;
    int i_ = 0;
    int j_ = 1;
};

}  // namespace theia

#endif
