// `kavril serve ARGS...`: each build's entry (setcom_link_native.cpp, setcom_link_sim.cpp, and
// serve_none.cpp for the builds without a server). argv holds ARGS only.
#pragma once

namespace serve {

int Run(int argc, char** argv);

}  // namespace serve
