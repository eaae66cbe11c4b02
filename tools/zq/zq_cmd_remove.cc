// zq remove: marks a queue for removal; its files go when every process
// has closed it.
#include "tools/zq/zq_cli.h"

namespace zqcli {
namespace {

int Remove(const Command& command, const Args& args) {
  std::unique_ptr<zq::Queue> queue;
  zq::Status s = OpenExisting(args, &queue);
  if (!s.ok()) return Fail(command, s.message());
  s = queue->Remove(args.Has("force"));
  if (!s.ok()) return Fail(command, s.message());
  queue.reset();  // the last handle of this process: the files go now
  const bool gone = !zq::Queue::Exists(args.folder(), args.name());
  const std::string out =
      gone ? "removed\n"
           : "marked for removal; the files go when the other processes "
             "using the queue close it\n";
  if (!WriteAll(stdout, out)) return Fail(command, "cannot write the output");
  return kExitOk;
}

}  // namespace

ZQ_COMMAND({"remove", "remove a queue (refused while it holds messages)",
            "usage: zq remove FOLDER NAME [--force]\n"
            "\n"
            "Marks the queue for removal: from then on every process's\n"
            "operations on it are refused, and each process deletes the\n"
            "queue's files when it closes the queue. Refused with \"There is\n"
            "still data in the queue.\" while messages remain, unless --force.\n"
            "\n"
            "  --force   remove it with its messages\n",
            {{"force", false}},
            2,
            2,
            Remove});

}  // namespace zqcli
