// What a case must show, whatever the fault and where a rule fixes it.
//
//   shown(bytes)               bytes as a C string, for messages
//   reference_run              a scenario's fault-free run and the faults drawn
//                              from it; failure says why it cannot serve
//   make_reference(s)          that run, checked whole
//   judge(s, ref, fault, run)  every broken promise of the run, one line each
#pragma once

#include "tests/inject/case_run.h"
#include "tests/inject/injection_plan.h"

#include <string>
#include <vector>

std::string shown(const std::string &bytes, size_t most = 400);

struct reference_run {
    case_record record;
    std::vector<size_t> calls;
    int port = -1;       // the descriptor the port had
    std::string working; // the working settings as the device saw them
    std::vector<injection> plan;
    std::string failure; // why the fault-free run cannot serve
};

reference_run make_reference(const scenario &s);
std::vector<std::string> judge(const scenario &s, const reference_run &ref, const injection &i,
                               const case_record &c);
