// One line of text per communications call, with every argument that matters.
// The stand-in's log and the recording fakes around the real DLL both speak it, so one
// table of expected logs serves both.
#pragma once
#include <stdint.h>

#include <string>

namespace calltext {

std::string Open(const char* name, uint32_t access, uint32_t share, bool security,
                 uint32_t disposition, uint32_t flags, bool templateFile);
std::string Timeouts(uint32_t readInterval, uint32_t readMultiplier, uint32_t readConstant,
                     uint32_t writeMultiplier, uint32_t writeConstant);
std::string Queues(uint32_t inputSize, uint32_t outputSize);
std::string State(const unsigned char (&dcb)[28]);
std::string Escape(uint32_t function);
std::string ClearBreak();
std::string SetBreak();
std::string Close();
std::string ClearError();

// Marks a call made on a handle that is not the open port's.
std::string OnWrongHandle(const std::string& call);

}  // namespace calltext
