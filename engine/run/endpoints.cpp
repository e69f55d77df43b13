/*
 * Fills Endpoints from two build-setting macros, host first, then URL.
 */
#include "engine/run/endpoints.hpp"

#include "qm/build_settings.hpp"

namespace qm {

Endpoints built_in_endpoints()
{
    return {QM_BUILT_IN_SERVICE_HOST, QM_BUILT_IN_DOH_URL};
}

}  // namespace qm
