// The commands of the ferry tool. Each returns the process exit status: 0 when every item succeeded,
// 1 when any item failed.
#pragma once

#include "options.h"

namespace ferry::cli {

enum ExitStatus { kExitOk = 0, kExitItemFailed = 1, kExitUsage = 2 };

int runLs(const LsOptions& options);
int runInfo(const InfoOptions& options);
int runDecrypt(const DecryptOptions& options);
int runEncrypt(const EncryptOptions& options);
int runVerify(const VerifyOptions& options);
int runPolicyShow(const PolicyShowOptions& options);
int runPolicyWrite(const PolicyWriteOptions& options);
int runDrivePrepare(const DrivePrepareOptions& options);

} // namespace ferry::cli
