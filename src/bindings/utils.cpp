#include "bindings/register.hpp"

namespace orvane::bindings {

void register_utils(nanobind::module_& sub) { (void)sub; }

}  // namespace orvane::bindings
