/*
 * Estimates camera poses from point correspondences by sample consensus and polishes them by least
 * squares. A consensus engine drives the two estimators: EstimateModel turns a small sample into
 * candidate poses, Error and the residual loops score them, and RefineModel improves a pose
 * through the shared levenbergMarquardt. World points map to the camera as rotation * (X -
 * position), so solver translations t are converted with position = -R^T t. Solver outputs live in
 * a per-thread scratch, which lets the const estimators reuse buffers. The reusable classes keep
 * estimator and engine together between calls, while RobustRelativePose builds both for one run.
 */
#include "theia/pose_estimators.hpp"

#include <cfloat>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "theia/essential_decomposition.hpp"
#include "theia/five_point.hpp"
#include "theia/sample_consensus_estimator.hpp"
#include "theia/three_point_pose.hpp"
#include "theia/two_view.hpp"

namespace theia {
namespace {

bool isFinite(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
    return rotation.allFinite() && translation.allFinite();
}

// Solver outputs reused by every solve in a thread (no allocation per sample).
struct EstimatorScratch {
    // Parallel to translations: entry k of both lists forms one candidate pose, so the two are
    // cleared and filled together.
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> translations;
    std::vector<Eigen::Vector2d> points1;
    std::vector<Eigen::Vector2d> points2;
    std::vector<Eigen::Matrix3d> essentialMatrices;
};

// One instance per thread, so concurrent solves do not share buffers. Contents survive from the
// previous solve, hence callers clear or resize what they use before filling it.
EstimatorScratch &scratch() {
    thread_local EstimatorScratch s;
    return s;
}

// Cross-product matrix: skew(v) * u equals v x u. Essential matrices here are built as skew(t) *
// R, and the rotation derivatives rely on the same sign convention.
Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
    Eigen::Matrix3d m;
    m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
    return m;
}

// Rotation by |w| radians about the axis w / |w|. Below 1e-12 the division by the angle is avoided
// (w may be exactly zero, as in each zero-step evaluation) and the first-order form I + [w]x is
// used; the dropped terms are of order 1e-24, far below double precision.
Eigen::Matrix3d expSo3(const Eigen::Vector3d &w) {
    const double angle = w.norm();
    if (angle < 1e-12) return Eigen::Matrix3d::Identity() + skew(w);
    return Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
}

// Levenberg-Marquardt over a parameter vector of size P. `evaluate(step, J, r)`
// applies `step` to the current model and returns the cost at the result; with J
// and r given it also fills the normal equations there (J^T J and J^T r).
// `accept(step)` makes the stepped model current. Returns whether any step was
// accepted.
template <int P, typename Evaluate, typename Accept>
bool levenbergMarquardt(Evaluate evaluate, Accept accept) {
    using Vector = Eigen::Matrix<double, P, 1>;
    using Matrix = Eigen::Matrix<double, P, P>;
    Matrix jtj;
    Vector jtr;
    double cost = evaluate(Vector::Zero(), &jtj, &jtr);
    // With a NaN starting cost no step could pass the test newCost < cost, so refinement ends here
    // with the model untouched; an infinite cost ends it too.
    if (!std::isfinite(cost)) return false;
    double lambda = 1e-4;
    bool improved = false;
    // Accepted and rejected steps draw on the same budget of 10 iterations.
    for (int iteration = 0; iteration < 10; ++iteration) {
        Matrix damped = jtj;
        // Damping scales with each diagonal entry, so parameters of different magnitude are
        // treated alike: an entry of 4 with lambda 1e-4 becomes 4.0004. The floor of 1e-12 still
        // gives a parameter without any influence on the residuals a nonzero pivot.
        damped.diagonal() += lambda * jtj.diagonal().cwiseMax(1e-12);
        // The cost is a plain sum of squares, so gradient and Gauss-Newton Hessian both carry a
        // factor 2, which cancels; J^T J and J^T r can be used directly.
        const Vector step = damped.ldlt().solve(-jtr);
        if (!step.allFinite()) break;
        // Null outputs ask for the cost alone, which spares the derivatives for a step that may be
        // rejected.
        const double newCost = evaluate(step, nullptr, nullptr);
        // A NaN cost compares false and so counts as a rejected step. After a rejection cost, jtj
        // and jtr still describe the current model, and only lambda changes before the next solve.
        if (newCost < cost) {
            accept(step);
            improved = true;
            // Must be computed before cost is overwritten below. With a cost of 1, a drop smaller
            // than 1e-10 ends the loop after the step has been taken.
            const bool converged = cost - newCost < 1e-10 * cost;
            // Steps are relative to the current model, which accept has just moved, so the normal
            // equations are rebuilt at the zero step.
            cost = evaluate(Vector::Zero(), &jtj, &jtr);
            // Success shifts towards Gauss-Newton, failure towards short gradient-like steps: from
            // 1e-4 an accepted step gives 1e-5, a rejected one 1e-3.
            lambda = std::max(lambda * 0.1, 1e-10);
            if (converged) break;
        } else {
            lambda *= 10.0;
            if (lambda > 1e8) break;
        }
    }
    return improved;
}

// Create holds the object through a unique_ptr, so the address of estimator_, to which the engine
// refers, stays fixed for the object's lifetime.
class ReusableCalibratedAbsolutePoseEstimatorImpl final : public ReusableCalibratedAbsolutePoseEstimator {
public:
    ReusableCalibratedAbsolutePoseEstimatorImpl(const RansacSettings &settings, RansacType type)
        : engine_(CreateRansacVariant(type, settings, estimator_)) {}

    bool Estimate(const std::vector<FeatureCorrespondence2D3D> &correspondences, CalibratedAbsolutePose *pose,
                  RansacSummary *summary) override {
        return engine_->Estimate(correspondences, pose, summary);
    }

private:
    // Declared first: the engine refers to it and is destroyed before it.
    CalibratedAbsolutePoseEstimator estimator_;
    std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> engine_;
};

class ReusableRelativePoseEstimatorImpl final : public ReusableRelativePoseEstimator {
public:
    ReusableRelativePoseEstimatorImpl(const RansacSettings &settings, RansacType type)
        : engine_(CreateRansacVariant(type, settings, estimator_)) {}

    bool Estimate(const std::vector<FeatureCorrespondence> &correspondences, RelativePose *pose,
                  RansacSummary *summary) override {
        return engine_->Estimate(correspondences, pose, summary);
    }

private:
    // Declared first: the engine refers to it and is destroyed before it.
    RelativePoseEstimator estimator_;
    std::unique_ptr<SampleConsensusEstimator<RelativePoseEstimator>> engine_;
};

}  // namespace

bool CalibratedAbsolutePoseEstimator::EstimateModel(const std::vector<FeatureCorrespondence2D3D> &data,
                                                    std::vector<CalibratedAbsolutePose> *models) const {
    if (data.size() < 3) return false;
    const Eigen::Vector2d features[3] = {data[0].feature, data[1].feature, data[2].feature};
    const Eigen::Vector3d worldPoints[3] = {data[0].worldPoint, data[1].worldPoint, data[2].worldPoint};
    EstimatorScratch &s = scratch();
    s.rotations.clear();
    s.translations.clear();
    if (!ThreePointPose(features, worldPoints, &s.rotations, &s.translations)) return false;
    for (std::size_t k = 0; k < s.rotations.size(); ++k) {
        // Candidates built from the real part of a complex root with |cos| > 1
        // carry NaN; they could never win, so they are not scored at all.
        if (!isFinite(s.rotations[k], s.translations[k])) continue;
        // Both roots of a complex pair give the candidate of their common real
        // part: the copy would score the same and never replace it, so it is
        // not scored either.
        bool repeated = false;
        // Exact comparison is intended: only bit-for-bit equal values of one conjugate pair are
        // meant, not merely close candidates. Skipped NaN entries among the earlier ones never
        // match, since NaN differs from itself.
        for (std::size_t j = 0; j < k && !repeated; ++j) {
            repeated = s.rotations[j] == s.rotations[k] && s.translations[j] == s.translations[k];
        }
        if (repeated) continue;
        CalibratedAbsolutePose pose;
        pose.rotation = s.rotations[k];
        pose.position = -s.rotations[k].transpose() * s.translations[k];
        models->push_back(pose);
    }
    return !models->empty();
}

// Example: identity rotation, position (0, 0, 1) and world point (1, 2, 5) give v = (1, 2, 4),
// projected to (0.25, 0.5). Against the feature (0.25, 0.4) the error is 0.01.
double CalibratedAbsolutePoseEstimator::Error(const FeatureCorrespondence2D3D &datum,
                                              const CalibratedAbsolutePose &pose) const {
    const Eigen::Vector3d v = pose.rotation * (datum.worldPoint - pose.position);
    const double dx = v.x() / v.z() - datum.feature.x();
    const double dy = v.y() / v.z() - datum.feature.y();
    return dx * dx + dy * dy;
}

void CalibratedAbsolutePoseEstimator::Residuals(const std::vector<FeatureCorrespondence2D3D> &data,
                                                const CalibratedAbsolutePose &pose,
                                                std::vector<double> *residuals) const {
    residuals->resize(data.size());
    // The qualified name binds at compile time, bypassing virtual dispatch.
    CalibratedAbsolutePoseEstimator::ResidualsRange(data, pose, 0, data.size(), residuals->data());
}

// Must stay in step with Error, whose formula it repeats. Output is indexed from the start of the
// range: begin 10 and end 13 write out[0] to out[2], so out needs room for end - begin values.
void CalibratedAbsolutePoseEstimator::ResidualsRange(const std::vector<FeatureCorrespondence2D3D> &data,
                                                     const CalibratedAbsolutePose &pose, std::size_t begin,
                                                     std::size_t end, double *out) const {
    // Error written out: GCC does not inline the (qualified) call here, and the
    // loop then runs about 1.8 times slower on large data.
    for (std::size_t i = begin; i < end; ++i) {
        const Eigen::Vector3d v = pose.rotation * (data[i].worldPoint - pose.position);
        const double dx = v.x() / v.z() - data[i].feature.x();
        const double dy = v.y() / v.z() - data[i].feature.y();
        out[i - begin] = dx * dx + dy * dy;
    }
}

void RelativePoseEstimator::Residuals(const std::vector<FeatureCorrespondence> &data, const RelativePose &pose,
                                      std::vector<double> *residuals) const {
    residuals->resize(data.size());
    RelativePoseEstimator::ResidualsRange(data, pose, 0, data.size(), residuals->data());
}

void RelativePoseEstimator::ResidualsRange(const std::vector<FeatureCorrespondence> &data, const RelativePose &pose,
                                           std::size_t begin, std::size_t end, double *out) const {
    for (std::size_t i = begin; i < end; ++i) out[i - begin] = RelativePoseEstimator::Error(data[i], pose);
}

bool CalibratedAbsolutePoseEstimator::RefineModel(const std::vector<FeatureCorrespondence2D3D> &data,
                                                  CalibratedAbsolutePose *pose) const {
    if (data.size() < 3) return false;
    // All steps act on this copy, which is how *pose stays unchanged when refinement fails.
    CalibratedAbsolutePose current = *pose;
    using Vector6 = Eigen::Matrix<double, 6, 1>;
    using Matrix6 = Eigen::Matrix<double, 6, 6>;
    // Step (w, dc): rotation exp([w]x) R, position c + dc.
    auto stepped = [&current](const Vector6 &step) {
        CalibratedAbsolutePose p;
        p.rotation = expSo3(step.head<3>()) * current.rotation;
        p.position = current.position + step.tail<3>();
        return p;
    };
    // Evaluates the pose reached by step. When jtj is given, jtr must be given too, and both are
    // overwritten.
    auto evaluate = [&](const Vector6 &step, Matrix6 *jtj, Vector6 *jtr) {
        const CalibratedAbsolutePose p = stepped(step);
        double cost = 0.0;
        if (jtj) {
            jtj->setZero();
            jtr->setZero();
        }
        for (const FeatureCorrespondence2D3D &d : data) {
            const Eigen::Vector3d v = p.rotation * (d.worldPoint - p.position);
            const double iz = 1.0 / v.z();
            const Eigen::Vector2d r(v.x() * iz - d.feature.x(), v.y() * iz - d.feature.y());
            cost += r.squaredNorm();
            if (!jtj) continue;
            Eigen::Matrix<double, 2, 3> dProjection;
            // Derivative of (x/z, y/z) with respect to v. At v = (1, 2, 4) the rows are (0.25, 0,
            // -0.0625) and (0, 0.25, -0.125).
            dProjection << iz, 0.0, -v.x() * iz * iz, 0.0, iz, -v.y() * iz * iz;
            Eigen::Matrix<double, 2, 6> j;
            // A small rotation w applied on the left moves v by w x v = -(v x w), hence the minus
            // sign. This holds only while stepped multiplies the increment from the left.
            j.leftCols<3>() = -dProjection * skew(v);      // d v / d w = -[v]x
            j.rightCols<3>() = -dProjection * p.rotation;  // d v / d c = -R
            *jtj += j.transpose() * j;
            *jtr += j.transpose() * r;
        }
        return cost;
    };
    auto accept = [&](const Vector6 &step) { current = stepped(step); };
    if (!levenbergMarquardt<6>(evaluate, accept)) return false;
    *pose = current;
    return true;
}

// Five parameters are refined, three for rotation and two for the baseline direction, since the
// length of the baseline does not affect the Sampson residual. The in-front test of Error plays no
// part in this cost.
bool RelativePoseEstimator::RefineModel(const std::vector<FeatureCorrespondence> &data, RelativePose *pose) const {
    if (data.size() < 5) return false;
    Eigen::Matrix3d rotation = pose->rotation;
    Eigen::Vector3d translation = -(pose->rotation * pose->position);
    // Written as a negated comparison so that NaN is refused along with a zero baseline, which has
    // no direction to normalise.
    if (!(translation.squaredNorm() > 0.0)) return false;
    translation.normalize();
    using Vector5 = Eigen::Matrix<double, 5, 1>;
    using Matrix5 = Eigen::Matrix<double, 5, 5>;
    // Step (w, b): rotation exp([w]x) R, translation normalise(t + B b) with B a
    // basis of the plane orthogonal to t.
    auto basis = [](const Eigen::Vector3d &t) {
        Eigen::Matrix<double, 3, 2> b;
        // The helper must not be near parallel to t, or the cross product would almost vanish. For
        // unit t with |x| of at least 0.9, |y| is at most about 0.44, so the Y axis is then a good
        // choice.
        const Eigen::Vector3d helper = std::abs(t.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
        b.col(0) = t.cross(helper).normalized();
        b.col(1) = t.cross(b.col(0));
        return b;
    };
    // Reads the current rotation and translation by reference, so outputs go to separate
    // variables. For t = (0, 0, 1) the basis is (0, 1, 0) and (-1, 0, 0); b = (0.1, 0) gives (0,
    // 0.1, 1) normalised, about (0, 0.0995, 0.995).
    auto stepped = [&](const Vector5 &step, Eigen::Matrix3d *r, Eigen::Vector3d *t) {
        *r = expSo3(step.head<3>()) * rotation;
        *t = (translation + basis(translation) * step.tail<2>()).normalized();
    };
    // Signed Sampson residual: (p2^T E p1) / sqrt(denominator).
    auto residual = [](const Eigen::Matrix3d &e, const FeatureCorrespondence &c) {
        const Eigen::Vector3d p1 = c.feature1.homogeneous();
        const Eigen::Vector3d p2 = c.feature2.homogeneous();
        const Eigen::Vector3d e1 = e * p1;
        const Eigen::Vector3d e2 = e.transpose() * p2;
        return p2.dot(e1) / std::sqrt(e1(0) * e1(0) + e1(1) * e1(1) + e2(0) * e2(0) + e2(1) * e2(1));
    };
    auto evaluate = [&](const Vector5 &step, Matrix5 *jtj, Vector5 *jtr) {
        Eigen::Matrix3d r;
        Eigen::Vector3d t;
        stepped(step, &r, &t);
        const Eigen::Matrix3d e = skew(t) * r;
        double cost = 0.0;
        if (!jtj) {
            for (const FeatureCorrespondence &c : data) cost += std::pow(residual(e, c), 2);
            return cost;
        }
        // Forward differences per parameter.
        constexpr double kDelta = 1e-7;
        // The five shifted essential matrices depend only on the step, so they are built once,
        // ahead of the loop over the data.
        Eigen::Matrix3d perturbed[5];
        for (int k = 0; k < 5; ++k) {
            Vector5 s = step;
            s(k) += kDelta;
            Eigen::Matrix3d rk;
            Eigen::Vector3d tk;
            stepped(s, &rk, &tk);
            perturbed[k] = skew(tk) * rk;
        }
        jtj->setZero();
        jtr->setZero();
        for (const FeatureCorrespondence &c : data) {
            const double r0 = residual(e, c);
            cost += r0 * r0;
            Vector5 j;
            // Divides by the same kDelta that shifted the parameter; the unshifted r0 serves as
            // the base of all five differences.
            for (int k = 0; k < 5; ++k) j(k) = (residual(perturbed[k], c) - r0) / kDelta;
            *jtj += j * j.transpose();
            *jtr += j * r0;
        }
        return cost;
    };
    auto accept = [&](const Vector5 &step) {
        // Both results are computed before either member of the current model is replaced, so they
        // derive from the same old pose.
        Eigen::Matrix3d r;
        Eigen::Vector3d t;
        stepped(step, &r, &t);
        rotation = r;
        translation = t;
    };
    if (!levenbergMarquardt<5>(evaluate, accept)) return false;
    pose->rotation = rotation;
    // The rotation preserves length, so the position is a unit vector like translation.
    pose->position = -rotation.transpose() * translation;
    // Rebuilt from the refined pose because Error reads the rotation and position for the depth
    // test but the essential matrix for the distance; all three must agree.
    pose->essentialMatrix = skew(translation) * rotation;
    return true;
}

bool RelativePoseEstimator::EstimateModel(const std::vector<FeatureCorrespondence> &data,
                                          std::vector<RelativePose> *models) const {
    EstimatorScratch &s = scratch();
    // Resizing also discards the points of an earlier, larger sample; every entry is then
    // overwritten.
    s.points1.resize(data.size());
    s.points2.resize(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        s.points1[i] = data[i].feature1;
        s.points2[i] = data[i].feature2;
    }
    s.essentialMatrices.clear();
    if (!FivePointEssentialMatrices(s.points1, s.points2, &s.essentialMatrices)) return false;
    models->reserve(models->size() + 4 * s.essentialMatrices.size());
    for (const Eigen::Matrix3d &essential : s.essentialMatrices) {
        RelativePose pose;
        pose.essentialMatrix = essential;
        // The threshold is a fixed count: in a sample of five, one correspondence may fail the
        // test.
        if (BestPoseFromEssential(essential, data, &pose.rotation, &pose.position) < 4) continue;
        models->push_back(pose);
    }
    return !models->empty();
}

// DBL_MAX is finite and ordered, so a rejected correspondence still compares as worse than
// ordinary errors, which NaN would not.
double RelativePoseEstimator::Error(const FeatureCorrespondence &correspondence, const RelativePose &pose) const {
    if (!IsPointInFrontOfCameras(correspondence, pose.rotation, pose.position)) return DBL_MAX;
    return SquaredSampsonError(pose.essentialMatrix, correspondence.feature1, correspondence.feature2);
}

std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> ReusableCalibratedAbsolutePoseEstimator::Create(
    const RansacSettings &settings, RansacType type) {
    return std::make_unique<ReusableCalibratedAbsolutePoseEstimatorImpl>(settings, type);
}

std::unique_ptr<ReusableRelativePoseEstimator> ReusableRelativePoseEstimator::Create(const RansacSettings &settings,
                                                                                     RansacType type) {
    return std::make_unique<ReusableRelativePoseEstimatorImpl>(settings, type);
}

bool RobustRelativePose(const RansacSettings &settings, RansacType type,
                        const std::vector<FeatureCorrespondence> &correspondences, RelativePose *pose,
                        RansacSummary *summary) {
    // Declared before the engine, which refers to it: locals are destroyed in reverse order, so
    // the estimator outlives the engine.
    const RelativePoseEstimator estimator;
    const auto engine = CreateRansacVariant(type, settings, estimator);
    return engine->Estimate(correspondences, pose, summary);
}

}  // namespace theia
