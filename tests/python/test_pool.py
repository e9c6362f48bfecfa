import os
import subprocess
import sys
import textwrap

import pytest

import veq_sdk

PREFIX = "veq-processing-thread-"

POOL_THREADS = """
    import os
    def pool_threads():
        n = 0
        for tid in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{tid}/comm") as f:
                n += f.read().strip() == "veq-processing-"
        return n
"""

needs_hooks = pytest.mark.skipif(not hasattr(veq_sdk, "_pool_thread_names"),
                                 reason="module built without VEQ_PYTHON_TEST_HOOKS")


def run_python(code, env_value=None, unset=False):
    env = dict(os.environb)
    env.pop(b"VEQ_NUM_THREADS", None)
    if not unset:
        env[b"VEQ_NUM_THREADS"] = env_value if isinstance(env_value, bytes) else env_value.encode()
    source = textwrap.dedent(POOL_THREADS) + textwrap.dedent(code)
    out = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


CPUS = os.cpu_count() or 1


@needs_hooks
@pytest.mark.parametrize("value, threads", [
    ("4", 4), ("+4", 4), ("007", 7), ("1", 1),
    (None, CPUS), ("", CPUS), ("0", CPUS), ("+", CPUS), ("-", CPUS), ("-4", CPUS), (" 4", CPUS), ("4 ", CPUS),
    ("4.0", CPUS), ("four", CPUS), ("18446744073709551616", CPUS), (b"4\xff", CPUS),
])
def test_pool_size_from_environment(value, threads):
    out = run_python("""
        import veq_sdk
        before = pool_threads()
        names = veq_sdk._pool_thread_names()
        assert veq_sdk._pool_thread_names() == names  # built once
        print(before, pool_threads(), " ".join(names))
    """, value, unset=value is None)
    before, after, *names = out.split()
    assert int(before) == 0, "importing the module must not start the pool"
    assert int(after) == threads
    assert names == [f"{PREFIX}{i}" for i in range(threads)]


@needs_hooks
def test_pool_size_is_capped():
    # Only the size decision: starting 65535 threads is not the point here.
    assert run_python("import veq_sdk; print(veq_sdk._pool_size_from_env())", "100000") == "65535"
    assert run_python("import veq_sdk; print(veq_sdk._pool_size_from_env())", "65535") == "65535"


@needs_hooks
def test_single_worker_runs_jobs_first_in_first_out():
    out = run_python("""
        import veq_sdk
        print(veq_sdk._pool_fifo(300) == list(range(300)))
    """, "1")
    assert out == "True"


@needs_hooks
def test_jobs_run_while_the_poster_holds_the_interpreter_lock():
    # The hook waits for its jobs without releasing the lock; jobs that wanted it would time out.
    assert sorted(veq_sdk._pool_fifo(64)) == list(range(64))


@needs_hooks
def test_pool_that_cannot_start_its_threads_is_a_broken_invariant():
    # An address-space limit leaves no room for the workers' stacks, so thread creation fails part way.
    out = run_python("""
        import asyncio, resource, veq_sdk
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (256 << 20), resource.RLIM_INFINITY))

        def panic_text(call):
            try:
                call()
            except Exception as e:
                return "Exception " + str(e)
            except BaseException as e:
                return "panic " + str(e)
            return "no error"

        first = panic_text(veq_sdk._pool_thread_names)
        again = panic_text(veq_sdk._pool_thread_names)

        async def main():
            return panic_text(lambda: None), await asyncio.gather(
                veq_sdk._dummy_run_async(veq_sdk._dummy_new(1), 1, 0.0, "ok"), return_exceptions=True)
        _, (awaited,) = asyncio.run(main())
        print(first)
        print(again)
        print(type(awaited).__name__, awaited)
    """, "1000")
    first, again, awaited = out.splitlines()
    assert first.startswith("panic failed to build veq thread pool: ")
    assert again.startswith("panic failed to build veq thread pool: ")  # no pool was left behind
    assert awaited.startswith("BridgePanic future panicked: failed to build veq thread pool: ")
