"""What the benchmarks against a host share: a private Debian sshd on 127.0.0.1
(its own host key, key sign-in for the user running the benchmark, the server
side's files in the benchmark's folder), spinning children for a busy machine,
and the load average."""
import os
import shutil
import socket
import subprocess
import sys
import time

SSHD, SFTP_SERVER = "/usr/sbin/sshd", "/usr/lib/openssh/sftp-server"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sshd(work, port, user):
    """The server (stop it by its pid: kill the Popen), and the server side's home folder.
    The client key is work/client_key."""
    if not os.path.exists(SSHD) or not os.path.exists(SFTP_SERVER):
        sys.exit("OpenSSH's server and sftp-server are needed")
    keys = os.path.join(work, "sshd")
    os.makedirs(keys)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(keys, "host")], check=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(work, "client_key")], check=True)
    shutil.copy(os.path.join(work, "client_key.pub"), os.path.join(keys, "authorized_keys"))
    remote = os.path.join(work, "remote-home")
    os.makedirs(remote)
    conf = os.path.join(keys, "sshd.conf")
    with open(conf, "w") as f:
        f.write(f"""HostKey {keys}/host
ListenAddress 127.0.0.1
Port {port}
PidFile {keys}/sshd.pid
AuthorizedKeysFile {keys}/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
AllowUsers {user}
SetEnv HOME={remote}
Subsystem sftp {SFTP_SERVER} -d {remote}
""")
    if os.getuid() == 0:
        os.makedirs("/run/sshd", exist_ok=True)
    proc = subprocess.Popen([SSHD, "-D", "-e", "-f", conf], stderr=open(os.path.join(work, "sshd.log"), "w"))
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, remote
        except OSError:
            time.sleep(0.1)
    proc.kill()
    sys.exit("sshd did not start")


def client_env(work):
    """brinvel-invoke's HOME, logs and runtime folder in `work`, no desktop session."""
    env = dict(os.environ, HOME=os.path.join(work, "home"), BRINVEL_LOG_DIR=os.path.join(work, "logs"),
               XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("DISPLAY", None)
    return env


def start_busy_cores():
    """One spinning child per core of this process's affinity mask, when BRINVEL_BENCH_BUSY is set."""
    if os.environ.get("BRINVEL_BENCH_BUSY", "0") in ("", "0"):
        return []
    pids = []
    for cpu in sorted(os.sched_getaffinity(0)):
        pid = os.fork()
        if pid == 0:
            os.sched_setaffinity(0, {cpu})
            while True:
                pass
        pids.append(pid)
    return pids


def stop_busy_cores(pids):
    for pid in pids:
        os.kill(pid, 9)
        os.waitpid(pid, 0)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])
