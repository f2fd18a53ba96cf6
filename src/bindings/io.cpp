#include "bindings/register.hpp"

namespace orvane::bindings {

void register_io(nanobind::module_& sub) { (void)sub; }

}  // namespace orvane::bindings
