// Checks the manifests of deploy/ offline, with no cluster: each Kubernetes
// document against the Kubernetes API's schemas that kubernetes-models
// carries (kinds, field types, quantities, required fields), then what the
// docs/kubernetes.md promises of them and of the compose file (whose own schema
// `docker-compose config` checks), then the cluster linters' default rules
// (linter-rules.mjs). The API's schemas let unknown fields pass, so a
// misspelt field is caught only where it is one of those promises or rules.
// Usage: node validate.mjs VERSION FILE...
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";
import { exempted, exemptions, rules } from "./linter-rules.mjs";

const [version, ...files] = process.argv.slice(2);
// The server's own bound on its graceful stop, in seconds.
const stopBound = 5;
let failed = 0;
let passed = 0;
function check(ok, what, detail) {
  ok ? passed++ : failed++;
  console.log(ok ? `ok: ${what}` : `FAIL: ${what}: ${detail}`);
}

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

// Every document of every file, by kind; Kubernetes ones only when they
// match the API's schema, so that what follows may trust their shape.
const found = {};
const objects = [];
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
    if (found[kind]) check(false, what, `a second ${kind}: this check knows one of each`);
    found[kind] = object;
    if (kind !== "Compose") objects.push(object);
  }
}
for (const kind of ["Deployment", "Service", "PodDisruptionBudget", "NetworkPolicy", "Compose"]) {
  check(!!found[kind], `a ${kind}`, "none found");
}
if (failed) {
  console.log(`manifests: ${passed} passed, ${failed} failed`);
  process.exit(1);
}

const deploy = found.Deployment;
const pod = deploy.spec.template.spec;
const [c] = pod.containers;
const labels = deploy.spec.template.metadata.labels ?? {};
const m = {
  deploy, pod, c, objects,
  service: found.Service,
  pdb: found.PodDisruptionBudget,
  netpol: found.NetworkPolicy,
  // Whether a label selector picks the Deployment's pods (matchLabels only:
  // these manifests use nothing else).
  selects: (s) => !!s && !s.matchExpressions && Object.keys(s.matchLabels ?? {}).length > 0 &&
    Object.entries(s.matchLabels).every(([k, v]) => labels[k] === v),
  // The number a port of the container goes by, by its name or number.
  containerPort: (p) => (c.ports ?? []).find((q) => q.name === p || q.containerPort === p)?.containerPort,
  // A quantity in bytes ("64Mi"), to compare two spellings of it.
  quantity: (q) => {
    const [, n, unit] = String(q).match(/^([0-9.]+)([KMGT]i?|k)?$/) ?? [];
    const scale = { k: 1e3, K: 1e3, M: 1e6, G: 1e9, T: 1e12, Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, Ti: 2 ** 40 };
    return n === undefined ? NaN : Number(n) * (scale[unit] ?? 1);
  },
};
const sleep = c.lifecycle?.preStop?.sleep?.seconds;
const grace = pod.terminationGracePeriodSeconds;
const startup = c.startupProbe ?? {};

// What docs/kubernetes.md promises of each.
const promises = {
  Deployment: [
    [`image modbus-server:${version}`, c.image === `modbus-server:${version}`],
    ["runs as 10502:10502, never as root", pod.securityContext?.runAsNonRoot === true &&
      pod.securityContext?.runAsUser === 10502 && pod.securityContext?.runAsGroup === 10502],
    ["read-only root, no privilege escalation, every capability dropped",
      c.securityContext?.readOnlyRootFilesystem === true && c.securityContext?.allowPrivilegeEscalation === false &&
      JSON.stringify(c.securityContext?.capabilities?.drop) === '["ALL"]'],
    ["seccomp RuntimeDefault", pod.securityContext?.seccompProfile?.type === "RuntimeDefault"],
    ["port 502 through the unprivileged-port sysctl", (pod.securityContext?.sysctls ?? []).some(
      (s) => s.name === "net.ipv4.ip_unprivileged_port_start" && s.value === "0")],
    ["resource requests and limits", !!(c.resources?.requests?.cpu && c.resources?.requests?.memory &&
      c.resources?.limits?.cpu && c.resources?.limits?.memory)],
    // The image has no shell: an exec hook could not sleep.
    ["a preStop sleep of a few seconds, no exec", sleep >= 2 && sleep <= 30 && !c.lifecycle.preStop.exec],
    [`the grace period (${grace} s) covers the preStop sleep (${sleep} s) and the ${stopBound} s stop, with room`,
      grace >= sleep + stopBound + 2],
    ["a TCP startup probe on port 502, every second, for 10 s or more",
      m.containerPort(startup.tcpSocket?.port) === 502 && startup.periodSeconds === 1 &&
      startup.periodSeconds * (startup.failureThreshold ?? 3) >= 10],
    // Each probe is a connection and prints two lines, for the pod's life.
    ["no readiness or liveness probe", !c.readinessProbe && !c.livenessProbe],
    ["spread one per node: maxSkew 1 over kubernetes.io/hostname, never scheduled against it",
      (pod.topologySpreadConstraints ?? []).some((t) => t.topologyKey === "kubernetes.io/hostname" &&
        t.maxSkew === 1 && t.whenUnsatisfiable === "DoNotSchedule" && m.selects(t.labelSelector))],
    ["rolled one at a time, none taken out before its successor is ready",
      deploy.spec.strategy?.rollingUpdate?.maxUnavailable === 0 && deploy.spec.strategy?.rollingUpdate?.maxSurge === 1],
  ],
  PodDisruptionBudget: [
    ["selects the Deployment's pods", m.selects(m.pdb.spec.selector)],
    ["at most one replica away: maxUnavailable 1", m.pdb.spec.maxUnavailable === 1 && m.pdb.spec.minAvailable === undefined],
  ],
  NetworkPolicy: [
    ["selects the Deployment's pods", m.selects(m.netpol.spec.podSelector)],
    ["lets in TCP port 502 from anywhere, and nothing else",
      JSON.stringify([...(m.netpol.spec.policyTypes ?? [])].sort()) === '["Egress","Ingress"]' &&
      m.netpol.spec.ingress?.length === 1 && !m.netpol.spec.ingress[0].from &&
      m.netpol.spec.ingress[0].ports?.length === 1 && m.containerPort(m.netpol.spec.ingress[0].ports[0].port) === 502 &&
      m.netpol.spec.ingress[0].ports[0].protocol === "TCP"],
    ["lets out nothing", !m.netpol.spec.egress?.length],
  ],
  Service: [
    ["LoadBalancer on port 502", m.service.spec.type === "LoadBalancer" && m.service.spec.ports.some((p) => p.port === 502)],
    ["to the Deployment's pods, port 502", m.selects({ matchLabels: m.service.spec.selector }) &&
      m.service.spec.ports.every((p) => m.containerPort(p.targetPort) === 502)],
    ["externalTrafficPolicy Local, so lines keep the client's address", m.service.spec.externalTrafficPolicy === "Local"],
  ],
  Compose: ((s) => [
    [`image modbus-server:${version}`, s.image === `modbus-server:${version}`],
    ["port 502:502", (s.ports ?? []).includes("502:502")],
    ["runs as 10502:10502, read-only, no capability, no new privileges", s.user === "10502:10502" &&
      s.read_only === true && JSON.stringify(s.cap_drop) === '["ALL"]' &&
      (s.security_opt ?? []).includes("no-new-privileges:true")],
    ["port 502 through the unprivileged-port sysctl", s.sysctls?.["net.ipv4.ip_unprivileged_port_start"] === 0],
    [`the Deployment's grace period, ${grace} s`, s.stop_grace_period === `${grace}s`],
  ])(found.Compose.services["modbus-server"] ?? {}),
};
for (const [kind, list] of Object.entries(promises)) {
  for (const [description, ok] of list) check(ok, `${kind}: ${description}`, "not as promised");
}

// The linters' rules: each met, or departed from with every linter told.
const departing = new Set();
for (const [ids, description, test] of rules) {
  if (test(m)) {
    check(true, `${description} (${ids.join(", ")})`);
    continue;
  }
  ids.forEach((id) => departing.add(id));
  const untold = ids.filter((id) => !exempted(deploy, id));
  check(!untold.length, `departed from on purpose, each linter told so: ${description} (${ids.join(", ")})`,
    `no exemption for ${untold.join(", ")}`);
}
for (const id of exemptions(deploy)) {
  check(departing.has(id), `the exemption ${id} is for a rule departed from`, "that rule is met, or unknown here");
}

console.log(`manifests: ${passed} passed, ${failed} failed`);
process.exit(failed || !passed ? 1 : 0);
