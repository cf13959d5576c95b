// A crash-report snapshot with contents a test chooses: an exception, modules
// with their annotation objects and simple annotations, a thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "crashreport/process_snapshot.h"

namespace crashpad::test {

class ChosenCrashSnapshot : public ProcessSnapshot {
 public:
  void setException(uint32_t signo, uint32_t code, uint64_t address) {
    ExceptionSnapshot exception;
    exception.threadId = 1;
    exception.signo = signo;
    exception.code = code;
    exception.address = address;
    exception_ = exception;
  }
  void addModule(std::string path, std::vector<AnnotationObjectSnapshot> objects,
                 std::map<std::string, std::string> simple = {}) {
    ModuleSnapshot module;
    module.path = std::move(path);
    module.base = 0x400000 + 0x100000 * modules_.size();
    module.size = 0x1000;
    module.annotationObjects = std::move(objects);
    module.simpleAnnotations = std::move(simple);
    modules_.push_back(std::move(module));
  }
  void addThread() {
    ThreadSnapshot thread;
    thread.threadId = 1;
    threads_.push_back(thread);
    pid_ = 4242;
  }
};

}  // namespace crashpad::test
