#ifndef LUMORIX_API_SLAM_MAPPER_OUTPUTS_HPP
#define LUMORIX_API_SLAM_MAPPER_OUTPUTS_HPP

// SLAM's mapper outputs delivered through the SDK's output processor: each
// output becomes the caller's objects (api/public_mapping.hpp) in one mapper
// task of the processor's queue.

#include <functional>
#include <memory>

#include "slam/records/mapper_output_sink.hpp"

namespace api {

class OutputProcessor;

class ProcessorMapperOutputs final : public slam::MapperOutputSink {
public:
    /// `processor` must outlive this object.
    explicit ProcessorMapperOutputs(OutputProcessor &processor) : processor_(processor) {}

    void addMapperOutput(std::shared_ptr<const slam::MapperOutput> output,
                         std::function<void()> onDelivered) override;
    bool takesMapperOutputs() override;

private:
    OutputProcessor &processor_;
};

}  // namespace api

#endif
