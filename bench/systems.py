"""The proxies under test and how each is configured for a topology.

Every system gets the same certificates, TLS 1.3 with TLS_AES_128_GCM_SHA256 only (set in
its own configuration where it has a knob, and by the OpenSSL configuration file all
processes of the run share), and as many workers or threads as the proxy has cores.
"""

import json
import os
import shutil
import socket

SERVER_NAME = "bench.test"
SUITE = "TLS_AES_128_GCM_SHA256"
NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"

# One line each: how the system is run, and why that is its best practice here.
PRACTICE = {
    "veltrane": "Release build; one worker per proxy core (its default); splice between plain sockets.",
    "haproxy": "nbthread = proxy cores, mode tcp; option splice-request/splice-response for plain relays "
    "(splice-auto does not engage here); TLS session reuse towards TLS servers (its default).",
    "nginx": "stream module, worker_processes = proxy cores, epoll, tcp_nodelay (default), "
    "proxy_ssl_session_reuse on towards TLS servers.",
    "stunnel": "Threads (the Debian build), TCP_NODELAY on both sides, session cache (default), "
    "verifyChain + checkHost on the client side.",
    "hitch": "workers = proxy cores, workers as nobody (it refuses root), TLS termination only (it has no client side nor plain relay).",
    "socat": "fork per connection, nodelay on both sides, 128 KiB transfer blocks (-b) for bulk.",
    "veltrane-observed": "the same build as veltrane with the connection log (text, to a file) and the metrics "
    "endpoint on (BENCH_OBSERVED=log or =metrics for one alone); never taken as the best peer.",
    "veltrane-baseline": "another veltrane binary (BENCH_BASELINE), run like veltrane; never taken as the best peer.",
}


class Pki:
    def __init__(self, d):
        self.dir = d
        self.ca = os.path.join(d, "ca.pem")

    def cert(self, kind):
        return os.path.join(self.dir, f"{kind}.pem")

    def key(self, kind):
        return os.path.join(self.dir, f"{kind}.key")

    def combined(self, kind):
        return os.path.join(self.dir, f"{kind}-combined.pem")


def make_pki(run, d):
    """An ECDSA P-256 CA and two server certificates for bench.test and 127.0.0.1: ECDSA P-256 and RSA-2048."""
    os.makedirs(d, exist_ok=True)
    pki = Pki(d)
    j = lambda n: os.path.join(d, n)
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", j("ca.key"), "-out", pki.ca, "-days", "30", "-subj", "/CN=bench CA"])
    with open(j("san.ext"), "w") as f:
        f.write(f"subjectAltName=DNS:{SERVER_NAME},IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    for kind, newkey in (("ec", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]),
                         ("rsa", ["-newkey", "rsa:2048"])):
        run(["openssl", "req", "-new", *newkey, "-nodes", "-keyout", pki.key(kind), "-out", j(f"{kind}.csr"),
             "-subj", f"/CN={SERVER_NAME}"])
        run(["openssl", "x509", "-req", "-in", j(f"{kind}.csr"), "-CA", pki.ca, "-CAkey", j("ca.key"),
             "-CAcreateserial", "-days", "30", "-extfile", j("san.ext"), "-out", pki.cert(kind)])
        with open(pki.combined(kind), "w") as out:
            for p in (pki.cert(kind), pki.key(kind)):
                with open(p) as f:
                    out.write(f.read())
    with open(j("openssl.cnf"), "w") as f:
        f.write("openssl_conf = bench_init\n[bench_init]\nssl_conf = bench_ssl\n[bench_ssl]\n"
                "system_default = bench_tls\n[bench_tls]\nMinProtocol = TLSv1.3\n"
                f"Ciphersuites = {SUITE}\n")
    return pki


class System:
    """A proxy: argv for one instance of a role. Roles: plain (TCP to TCP), terminate (TLS to
    TCP), originate (TCP to TLS). Returns None when the system has no such role."""

    name = ""
    roles = ()

    def __init__(self, workdir, pki, cores, veltrane=None):
        self.workdir = workdir
        self.pki = pki
        self.cores = cores
        self.veltrane = veltrane

    def path(self, name):
        return os.path.join(self.workdir, name)

    def write(self, name, text):
        p = self.path(name)
        with open(p, "w") as f:
            f.write(text)
        return p

    def argv(self, role, listen, connect, kind="ec", tag=""):
        raise NotImplementedError


class Veltrane(System):
    name = "veltrane"
    roles = ("plain", "terminate", "originate")

    def argv(self, role, listen, connect, kind="ec", tag=""):
        lst = {"address": "127.0.0.1", "port": listen}
        con = {"address": "127.0.0.1", "port": connect, "tls": False}
        if role == "terminate":
            lst["certs"] = [{"cert": self.pki.cert(kind), "key": self.pki.key(kind)}]
            lst["custom"] = "minVersion: tls1.3"
        elif role == "originate":
            con.update({"tls": True, "server-name": SERVER_NAME, "ca": [self.pki.ca], "custom": "minVersion: tls1.3"})
        cfg = self.write(f"veltrane-{role}{tag}.json", json.dumps({"tunnels": [{"listen": lst, "connect": con}]}))
        return [self.veltrane, "--foreground", "--mono", "--config", cfg]


class VeltraneNoSandbox(Veltrane):
    """veltrane with "sandbox": false, to measure what the sandbox costs in the same run
    (BENCH_SYSTEMS=veltrane-nosandbox)."""
    name = "veltrane-nosandbox"

    def argv(self, role, listen, connect, kind="ec", tag=""):
        args = super().argv(role, listen, connect, kind, tag)
        cfg = args[-1]
        with open(cfg) as f:
            doc = json.load(f)
        doc["sandbox"] = False
        with open(cfg, "w") as f:
            json.dump(doc, f)
        return args


class VeltraneObserved(Veltrane):
    """veltrane with the connection log (to a file) and the metrics endpoint on, to measure what
    being watched costs in the same run (BENCH_SYSTEMS=veltrane,veltrane-observed; BENCH_OBSERVED
    =log or =metrics for one of them alone)."""
    name = "veltrane-observed"

    def argv(self, role, listen, connect, kind="ec", tag=""):
        args = super().argv(role, listen, connect, kind, tag + "-observed")
        cfg = args[-1]
        with open(cfg) as f:
            doc = json.load(f)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        # BENCH_OBSERVED=log or =metrics turns on one of the two alone.
        wanted = os.environ.get("BENCH_OBSERVED", "log,metrics").split(",")
        if "log" in wanted:
            doc["log"] = {"connections": True, "target": self.path(f"connections-{role}{tag}.log")}
        if "metrics" in wanted:
            doc["metrics"] = {"port": port}
        with open(cfg, "w") as f:
            json.dump(doc, f)
        return args


class VeltraneBaseline(Veltrane):
    """Another veltrane binary (BENCH_BASELINE=path), to compare a change with what it changes in
    the same run (BENCH_SYSTEMS=veltrane-baseline)."""
    name = "veltrane-baseline"

    def argv(self, role, listen, connect, kind="ec", tag=""):
        args = super().argv(role, listen, connect, kind, tag + "-baseline")
        args[0] = os.environ["BENCH_BASELINE"]
        return args


class Haproxy(System):
    name = "haproxy"
    roles = ("plain", "terminate", "originate")

    def argv(self, role, listen, connect, kind="ec", tag=""):
        bind = f"bind 127.0.0.1:{listen}"
        server = f"server s 127.0.0.1:{connect}"
        extra = ""
        if role == "plain":
            extra = "    option splice-request\n    option splice-response\n"
        elif role == "terminate":
            bind += f" ssl crt {self.pki.combined(kind)}"
        else:
            server += f" ssl verify required ca-file {self.pki.ca} sni str({SERVER_NAME}) verifyhost {SERVER_NAME}"
        cfg = (
            "global\n"
            f"    nbthread {len(self.cores)}\n"
            f"    ssl-default-bind-ciphersuites {SUITE}\n"
            "    ssl-default-bind-options ssl-min-ver TLSv1.3\n"
            f"    ssl-default-server-ciphersuites {SUITE}\n"
            "    ssl-default-server-options ssl-min-ver TLSv1.3\n"
            "defaults\n    mode tcp\n    timeout connect 10s\n    timeout client 600s\n    timeout server 600s\n"
            f"{extra}"
            f"listen l\n    {bind}\n    {server}\n"
        )
        return ["haproxy", "-db", "-f", self.write(f"haproxy-{role}{tag}.cfg", cfg)]


class Nginx(System):
    name = "nginx"
    roles = ("plain", "terminate", "originate")
    master = True  # False: the one worker is the process itself (for counting under valgrind)

    def argv(self, role, listen, connect, kind="ec", tag=""):
        d = self.path(f"nginx-{role}{tag}")
        os.makedirs(d, exist_ok=True)
        server = f"        listen 127.0.0.1:{listen}{' ssl' if role == 'terminate' else ''};\n"
        server += f"        proxy_pass 127.0.0.1:{connect};\n"
        if role == "terminate":
            server += (f"        ssl_certificate {self.pki.cert(kind)};\n"
                       f"        ssl_certificate_key {self.pki.key(kind)};\n"
                       "        ssl_protocols TLSv1.3;\n"
                       f"        ssl_conf_command Ciphersuites {SUITE};\n")
        elif role == "originate":
            server += ("        proxy_ssl on;\n        proxy_ssl_protocols TLSv1.3;\n"
                       f"        proxy_ssl_conf_command Ciphersuites {SUITE};\n"
                       f"        proxy_ssl_verify on;\n        proxy_ssl_trusted_certificate {self.pki.ca};\n"
                       f"        proxy_ssl_name {SERVER_NAME};\n        proxy_ssl_server_name on;\n"
                       "        proxy_ssl_session_reuse on;\n")
        cfg = (
            f"load_module {NGINX_STREAM_MODULE};\n"
            "user root;\ndaemon off;\n" + ("" if self.master else "master_process off;\n") +
            f"worker_processes {len(self.cores)};\nworker_rlimit_nofile 20000;\n"
            f"pid {d}/nginx.pid;\nerror_log {d}/error.log error;\n"
            "events {\n    worker_connections 20000;\n    use epoll;\n}\n"
            f"stream {{\n    server {{\n{server}    }}\n}}\n"
        )
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(cfg)
        return ["nginx", "-p", d, "-c", conf, "-e", f"{d}/error.log"]


class Stunnel(System):
    name = "stunnel"
    roles = ("terminate", "originate")

    def argv(self, role, listen, connect, kind="ec", tag=""):
        cfg = ("foreground = yes\npid =\ndebug = 3\n"
               "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n"
               f"[t]\naccept = 127.0.0.1:{listen}\nconnect = 127.0.0.1:{connect}\n"
               f"sslVersionMin = TLSv1.3\nciphersuites = {SUITE}\n")
        if role == "terminate":
            cfg += f"cert = {self.pki.cert(kind)}\nkey = {self.pki.key(kind)}\n"
        else:
            cfg += (f"client = yes\nverifyChain = yes\nCAfile = {self.pki.ca}\n"
                    f"checkHost = {SERVER_NAME}\nsni = {SERVER_NAME}\n")
        return ["stunnel4", self.write(f"stunnel-{role}{tag}.conf", cfg)]


class Hitch(System):
    name = "hitch"
    roles = ("terminate",)

    def argv(self, role, listen, connect, kind="ec", tag=""):
        cfg = (f'frontend = "[127.0.0.1]:{listen}"\nbackend = "[127.0.0.1]:{connect}"\n'
               f'pem-file = "{self.pki.combined(kind)}"\nworkers = {len(self.cores)}\n'
               f'daemon = off\ntls-protos = TLSv1.3\nciphersuites = "{SUITE}"\nquiet = on\n'
               "backlog = 1024\n"
               'user = "nobody"\ngroup = "nogroup"\n')  # its workers refuse to run as root
        return ["hitch", f"--config={self.write(f'hitch-{role}{tag}.conf', cfg)}"]


class Socat(System):
    name = "socat"
    roles = ("plain", "terminate", "originate")

    def argv(self, role, listen, connect, kind="ec", tag=""):
        lst = f"TCP-LISTEN:{listen},bind=127.0.0.1,reuseaddr,fork,backlog=1024,nodelay"
        con = f"TCP:127.0.0.1:{connect},nodelay"
        if role == "terminate":
            lst = (f"OPENSSL-LISTEN:{listen},bind=127.0.0.1,reuseaddr,fork,backlog=1024,nodelay,"
                   f"cert={self.pki.cert(kind)},key={self.pki.key(kind)},verify=0")
        elif role == "originate":
            con = f"OPENSSL:127.0.0.1:{connect},nodelay,cafile={self.pki.ca},verify=1,commonname={SERVER_NAME}"
        return ["socat", "-b", "131072", lst, con]


ALL = [Veltrane, Haproxy, Nginx, Stunnel, Hitch, Socat, VeltraneNoSandbox, VeltraneObserved, VeltraneBaseline]
PEERS = [s.name for s in ALL if not s.name.startswith("veltrane")]
# Taken only when BENCH_SYSTEMS names them.
ON_REQUEST = {"veltrane-nosandbox", "veltrane-observed", "veltrane-baseline"}


def available(system_class):
    if system_class.name == "veltrane-baseline":
        return bool(os.environ.get("BENCH_BASELINE"))
    exe = {"veltrane": None, "veltrane-nosandbox": None, "veltrane-observed": None, "stunnel": "stunnel4"}.get(system_class.name,
                                                                                   system_class.name)
    if exe is None:
        return True
    if shutil.which(exe) is None:
        return False
    return system_class.name != "nginx" or os.path.exists(NGINX_STREAM_MODULE)
