"""What /proc says about a running process: a field of its status (in kB or a count) and how many
descriptors it has open; None once the process is gone. Shared by flood.py and soak.py."""
import os


def status_field(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None
