/*
 * Holds three complete calibration documents as JSON text, which the mutation tests damage to see
 * how the reader copes. The session run also feeds them undamaged before the mutated ones.
 */
#pragma once

// Calibration documents that the mutation runs damage: fisheye and pinhole
// cameras with outputs and GNSS, Brown-Conrady with two lidars, omnidirectional.

namespace api_test {

// Callers pick a seed with i % 3, so a shorter list would be read past its end and a fourth seed
// would not be mutated until that divisor changes. Each document is a run of adjacent raw literals
// joined by the compiler; only the comma after a closing )" separates two documents, and dropping
// it would merge them into one malformed text.
inline const char *const kCalibrationSeeds[] = {
    R"({"cameras":[{"imuToCamera":[[0.01,-0.99,0.02,0.05],[0.99,0.01,0.0,-0.01],[0.0,0.02,0.99,0.0],[0,0,0,1]],)"
    R"("model":"kannala-brandt4","focalLengthX":285.7,"focalLengthY":285.9,"principalPointX":418.5,)"
    R"("principalPointY":403.1,"distortionCoefficients":[-0.0102,0.0485,-0.0461,0.0089],"imageWidth":848,)"
    R"("imageHeight":800,"shutterRollTimeSeconds":0.0,"rollingShutterLeftToRight":false},)"
    R"({"imuToCamera":[[1,0,0,-0.064],[0,1,0,0],[0,0,1,0],[0,0,0,1]],"model":"pinhole","focalLengthX":400,)"
    R"("focalLengthY":400,"principalPointX":320,"principalPointY":240}],)"
    R"("imuToOutput":[[1,0,0,0],[0,1,0,0],[0,0,1,0.02],[0,0,0,1]],"imuToGnss":[0.1,0.0,-0.05]})",
    R"({"cameras":[{"imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],"model":"brown-conrady",)"
    R"("focalLengthX":612.2,"focalLengthY":611.9,"principalPointX":638.7,"principalPointY":367.0,)"
    R"("distortionCoefficient":[0.1,-0.2,0.0,0.0,0.05,0,0,0]}],)"
    R"("lidars":[{"imuToLidar":[[1,0,0,0.1],[0,1,0,0],[0,0,1,0.2],[0,0,0,1]],"model":"Ouster OS0-64"},)"
    R"({"imuToLidar":[[0,1,0,0],[1,0,0,0],[0,0,-1,0],[0,0,0,1]],"model":"Livox MID-70"}]})",
    R"({"cameras":[{"imuToCamera":[[0.707,-0.707,0,0],[0.707,0.707,0,0],[0,0,1,0],[0,0,0,1]],"model":"omnidir",)"
    R"("focalLengthX":700,"focalLengthY":700,"principalPointX":320,"principalPointY":240,)"
    R"("distortionCoefficients":[-0.25,0.07,0.0,0.9,0.001,-0.002]}]})",
};

}  // namespace api_test
