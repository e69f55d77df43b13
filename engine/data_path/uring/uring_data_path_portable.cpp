#include "engine/data_path/data_path_parts.hpp"
#include "engine/run/engine_texts.hpp"

// Where io_uring is not to be had (another platform, or a build without
// liburing): the data path stays on its epoll backend.

namespace qm {

struct DataPath::Uring {};

void DataPath::UringDeleter::operator()(Uring* uring) const
{
    delete uring;
}

std::unique_ptr<DataPath::Uring, DataPath::UringDeleter> DataPath::make_uring(RingRefusal& note)
{
    note = {std::string(engine_text::IO_URING_NOT_BUILT), 0};
    return nullptr;
}

// Never reached: there is never a ring.
TaskBody DataPath::uring_relay_loop()
{
    co_return TaskEnd::normal;
}
bool DataPath::uring_watch(Session&, std::error_code&)
{
    return true;
}
void DataPath::uring_unwatch(Session&) {}
void DataPath::uring_forget(Session&) {}
void DataPath::uring_close() {}

}  // namespace qm
