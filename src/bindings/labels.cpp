#include "bindings/register.hpp"

namespace orvane::bindings {

void register_labels(nanobind::module_& m) { (void)m; }

}  // namespace orvane::bindings
