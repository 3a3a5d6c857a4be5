/*
 * Converts each SLAM mapper output to its public form on the calling thread, then moves it with
 * its delivery callback into the processor's queue.
 */
#include "api/slam_mapper_outputs.hpp"

#include <utility>

#include "api/output_processor.hpp"
#include "api/public_mapping.hpp"

namespace api {

void ProcessorMapperOutputs::addMapperOutput(std::shared_ptr<const slam::MapperOutput> output,
                                             std::function<void()> onDelivered) {
    auto task = std::make_shared<MapperOutputTask>();
    // `output` must not be null.
    task->output = publicMapperOutput(*output);
    task->onDelivered = std::move(onDelivered);
    processor_.addMapperOutput(std::move(task));
}

bool ProcessorMapperOutputs::takesMapperOutputs() { return processor_.hasMapperOutputCallback(); }

}  // namespace api
