#ifndef LUMORIX_API_VISUALIZATION_SETTINGS_HPP
#define LUMORIX_API_VISUALIZATION_SETTINGS_HPP

namespace api {

/// What the video view draws over the camera image, and how the pose view
/// draws its trails. Replaced as a whole block by the session's
/// setParameterBlockValue; the drawing reads it at every call.
struct VisualizationSettings {
    /// Values of `mode`: the camera image only; the camera image with the
    /// overlays switched on below; the tracker's image pyramid; its corner
    /// measure; stereo disparity; stereo depth. Any other value: the camera
    /// image only.
    static constexpr int kImageOnly = 1;
    static constexpr int kOverlays = 2;
    static constexpr int kPyramid = 3;
    static constexpr int kCornerMeasure = 4;
    static constexpr int kDisparity = 6;
    static constexpr int kDepth = 7;
    int mode = kOverlays;
    /// Feature circles, SLAM map-point projections and segments.
    bool displayCorners = false;
    /// Tracks of the visual update.
    bool displayVisualUpdates = false;
    /// Camera overlap areas.
    bool displayOverlap = false;
    bool displayFeatureDetectionMask = false;
    /// Active feature tracks.
    bool displayTracks = false;
    /// All feature tracks, active and inactive.
    bool displayTracksAll = false;
    /// Points of each track drawn, the newest ones; 0 draws whole tracks.
    int trackTailLength = 0;
    /// Optical flow and flow predictions.
    bool displayFlow = false;
    /// Optical flow coloured by status.
    bool displayFlowStatus = false;
    bool displayStereoEpipolarCurves = false;
    /// Visual positioning points.
    bool displayVps = false;
    /// Trajectory plot: trails, heading lines of the current poses and bias
    /// bars 2 pixels wide instead of 1.
    bool thickPoseTrails = false;
};

}  // namespace api

#endif
