// The background runner.
#include "char/sched/runner.h"

int main() { return qor::sched::skedrun_main(); }
