# The zorvan image: the one `zorvan` binary (every command: train, sim,
# skill, rollhouse, serve, ...) built from this repository on Debian 12,
# with redis-server for the event path's embedded default.
#
#   docker build -t zorvan:latest .
#
# The deploy/ manifests run it as uid/gid 10001 (the user below) with that
# group owning the shared checkpoint volume (fsGroup). The user is named by
# its number so that a pod with runAsNonRoot can tell it is not root.
#
# The build stage installs the build dependencies with the repository's own
# script; the runtime stage keeps the binary, the shared libraries it links
# (as the build resolved them, the C library excepted) and the examples.

FROM debian:bookworm AS build
ENV DEBIAN_FRONTEND=noninteractive
RUN apt-get update -qq && apt-get install -y -qq --no-install-recommends ca-certificates && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY scripts/install-deps.sh scripts/install-deps.sh
RUN bash scripts/install-deps.sh && rm -rf /var/lib/apt/lists/*
COPY . .
# libtorch translation units take ~1.5 GiB each: the jobs are capped by the
# memory available as well as the cores (as scripts/build.sh does).
RUN cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
 && jobs=$(nproc) \
 && mem_jobs=$(( $(awk '/MemAvailable/ {print $2}' /proc/meminfo) / 1800000 )) \
 && if [ "$mem_jobs" -lt 1 ]; then mem_jobs=1; fi \
 && if [ "$mem_jobs" -lt "$jobs" ]; then jobs=$mem_jobs; fi \
 && echo "building with $jobs jobs" \
 && ninja -C build -j "$jobs" zorvan \
 && mkdir -p /out/bin /out/lib \
 && cp build/zorvan build/zorvan-sim /out/bin/ \
 && ldd build/zorvan | awk '$2 == "=>" && $3 ~ /^\// {print $3}' \
    | grep -Ev '/(libc|libm|libdl|libpthread|librt|libresolv|ld-linux[^/]*)\.so' \
    | xargs -r -I{} cp -L {} /out/lib/

FROM debian:bookworm-slim
ENV DEBIAN_FRONTEND=noninteractive
RUN apt-get update -qq \
 && apt-get install -y -qq --no-install-recommends ca-certificates redis-server \
 && rm -rf /var/lib/apt/lists/* \
 && groupadd --gid 10001 zorvan \
 && useradd --uid 10001 --gid 10001 --create-home --home-dir /home/zorvan zorvan \
 && mkdir -p /work && chown zorvan:zorvan /work
COPY --from=build /out/lib/ /usr/local/lib/zorvan/
COPY --from=build /out/bin/zorvan /usr/local/bin/zorvan
COPY --from=build /out/bin/zorvan-sim /usr/local/bin/zorvan-sim
COPY --from=build /src/examples /opt/zorvan/examples
RUN echo /usr/local/lib/zorvan > /etc/ld.so.conf.d/zorvan.conf && ldconfig && zorvan --version
USER 10001:10001
WORKDIR /work
ENTRYPOINT ["zorvan"]
CMD ["--help"]
