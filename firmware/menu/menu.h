// The interactive configuration menu; returns only through its save key.
#pragma once

namespace vane {

void config_menu();

} // namespace vane
