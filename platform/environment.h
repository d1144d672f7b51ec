// Setting the process's environment variables (reading them is
// std::getenv). Not safe while another thread reads the environment.
#pragma once

namespace platform {

// Sets name to value, replacing what it held. False when the system refused.
bool SetEnvironment(const char* name, const char* value);
// Removes name from the environment.
void UnsetEnvironment(const char* name);

}  // namespace platform
