// The volume reader of a restore run (qorreader): fills the reader segment
// with blocks read from the input device.
#pragma once

namespace qor::restore {

int qorreader_main(int argc, char** argv);

}  // namespace qor::restore
