// Checks the manifests of deploy/ offline, with no cluster: each Kubernetes
// document against the Kubernetes API's schemas that kubernetes-models
// carries (kinds, field types, quantities, required fields), then what the
// README promises of it and of the compose file (whose own schema
// `docker-compose config` checks). The API's schemas let unknown fields pass,
// so a misspelt field is caught only where it is one of those promises.
// Usage: node validate.mjs VERSION FILE...
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";

const [version, ...files] = process.argv.slice(2);
let failed = 0;
let passed = 0;
function check(ok, what, detail) {
  ok ? passed++ : failed++;
  console.log(ok ? `ok: ${what}` : `FAIL: ${what}: ${detail}`);
}

// What each kind must say, as [description, test] pairs.
const promises = {
  Deployment: (d) => {
    const pod = d.spec.template.spec;
    const [c] = pod.containers;
    const sc = c.securityContext ?? {};
    return [
      [`image modbus-server:${version}`, c.image === `modbus-server:${version}`],
      ["runs as 10502:10502, never as root", pod.securityContext?.runAsNonRoot === true &&
        pod.securityContext?.runAsUser === 10502 && pod.securityContext?.runAsGroup === 10502],
      ["read-only root, no privilege escalation, every capability dropped",
        sc.readOnlyRootFilesystem === true && sc.allowPrivilegeEscalation === false &&
        JSON.stringify(sc.capabilities?.drop) === '["ALL"]'],
      ["seccomp RuntimeDefault", pod.securityContext?.seccompProfile?.type === "RuntimeDefault"],
      ["port 502 through the unprivileged-port sysctl", (pod.securityContext?.sysctls ?? []).some(
        (s) => s.name === "net.ipv4.ip_unprivileged_port_start" && s.value === "0")],
      ["the grace period outlasts the 5 s stop", pod.terminationGracePeriodSeconds > 5],
      ["resource requests and limits", !!(c.resources?.requests?.cpu && c.resources?.requests?.memory &&
        c.resources?.limits?.cpu && c.resources?.limits?.memory)],
    ];
  },
  Compose: (c) => {
    const s = c.services["modbus-server"] ?? {};
    return [
      [`image modbus-server:${version}`, s.image === `modbus-server:${version}`],
      ["port 502:502", (s.ports ?? []).includes("502:502")],
      ["runs as 10502:10502, read-only, no capability, no new privileges", s.user === "10502:10502" &&
        s.read_only === true && JSON.stringify(s.cap_drop) === '["ALL"]' &&
        (s.security_opt ?? []).includes("no-new-privileges:true")],
      ["port 502 through the unprivileged-port sysctl", s.sysctls?.["net.ipv4.ip_unprivileged_port_start"] === 0],
      ["the grace period outlasts the 5 s stop", parseInt(s.stop_grace_period, 10) > 5],
    ];
  },
  Service: (s) => [
    ["LoadBalancer on port 502", s.spec.type === "LoadBalancer" && s.spec.ports.some((p) => p.port === 502)],
    ["externalTrafficPolicy Local, so lines keep the client's address", s.spec.externalTrafficPolicy === "Local"],
  ],
};

// Against the API's schema; false, with a FAIL line, when it does not match.
async function matchesSchema(object, what) {
  try {
    // apps/v1 is kubernetes-models/apps/v1; the core group's v1 is kubernetes-models/v1.
    const Model = (await import(`kubernetes-models/${object.apiVersion}`))[object.kind];
    if (!Model) throw new Error(`no ${object.kind} in ${object.apiVersion}`);
    new Model(object).validate();
    check(true, `${what} matches the API's schema`);
    return true;
  } catch (error) {
    check(false, `${what} matches the API's schema`, error.message);
    return false;
  }
}

for (const file of files) {
  for (const doc of parseAllDocuments(readFileSync(file, "utf8"))) {
    if (doc.errors.length) {
      check(false, `${file} parses`, doc.errors.join("; "));
      continue;
    }
    const object = doc.toJS();
    const kind = object.services ? "Compose" : object.kind;
    const what = `${file}: ${kind} ${object.metadata?.name ?? ""}`.trimEnd();
    if (kind !== "Compose" && !(await matchesSchema(object, what))) continue;
    for (const [description, ok] of promises[kind]?.(object) ?? []) {
      check(ok, `${what}: ${description}`, "not as promised");
    }
  }
}
console.log(`manifests: ${passed} passed, ${failed} failed`);
process.exit(failed || !passed ? 1 : 0);
