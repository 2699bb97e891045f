// The default rules of kube-score, kube-linter and Polaris that the manifests
// alone decide, as their documentation and sources state them, so that
// deploy/kubernetes is checked against them offline (none of the three is
// packaged for Debian). Each rule: the linters' ids for it, what it asks, and
// its test over the manifests. A rule the manifests depart from on purpose
// must carry each of its linters' own exemption on the Deployment, with the
// reason in a comment there; an exemption with no departing rule is an error.
// Left out, as nothing here has what they look at: HorizontalPodAutoscalers,
// Ingresses and Gateways, RBAC, ConfigMaps, Jobs, Windows host processes.

const pdbOK = (p, replicas) =>
  (p.maxUnavailable !== undefined || p.minAvailable !== undefined) &&
  ![0, "0%"].includes(p.maxUnavailable) &&
  !(p.minAvailable === "100%" || (typeof p.minAvailable === "number" && p.minAvailable >= replicas));
const unsafeSysctlPrefixes = ["kernel.msg", "kernel.sem", "kernel.shm", "fs.mqueue.", "net."];
// RFC 6335's service names, as Kubernetes and kube-linter take port names.
const ianaName = (n) => /^[a-z0-9]([a-z0-9-]{0,13}[a-z0-9])?$/.test(n) && /[a-z]/.test(n) && !n.includes("--");

// m: the manifests' objects, as validate.mjs gathers them.
export const rules = [
  [["kube-score container-resources", "kube-linter unset-cpu-requirements", "kube-linter unset-memory-requirements",
    "Polaris cpuRequestsMissing", "Polaris cpuLimitsMissing", "Polaris memoryRequestsMissing",
    "Polaris memoryLimitsMissing"], "CPU and memory requested and limited",
  (m) => ["requests", "limits"].every((k) => m.c.resources?.[k]?.cpu && m.c.resources?.[k]?.memory)],
  [["kube-score container-ephemeral-storage-request-and-limit"], "ephemeral storage requested as much as limited",
    (m) => !!m.c.resources?.limits?.["ephemeral-storage"] &&
      m.quantity(m.c.resources?.requests?.["ephemeral-storage"]) === m.quantity(m.c.resources.limits["ephemeral-storage"])],
  [["kube-score container-image-tag", "kube-linter latest-tag", "Polaris tagNotSpecified"], "an image tag, not latest",
    (m) => /:[^/:]+$/.test(m.c.image) && !m.c.image.endsWith(":latest")],
  [["kube-score container-image-pull-policy", "Polaris pullPolicyNotAlways"], "imagePullPolicy Always",
    (m) => m.c.imagePullPolicy === "Always"],
  [["kube-score pod-probes", "Polaris readinessProbeMissing"], "a readiness probe", (m) => !!m.c.readinessProbe],
  [["Polaris livenessProbeMissing"], "a liveness probe", (m) => !!m.c.livenessProbe],
  [["kube-score pod-probes-identical"], "no liveness probe the same as the readiness probe",
    (m) => !m.c.readinessProbe || !m.c.livenessProbe ||
      JSON.stringify(m.c.readinessProbe.tcpSocket ?? m.c.readinessProbe.httpGet ?? m.c.readinessProbe.exec) !==
      JSON.stringify(m.c.livenessProbe.tcpSocket ?? m.c.livenessProbe.httpGet ?? m.c.livenessProbe.exec)],
  [["kube-linter liveness-port", "kube-linter readiness-port", "kube-linter startup-port"],
    "every probe on a port the container exposes",
    (m) => ["livenessProbe", "readinessProbe", "startupProbe"].map((p) => m.c[p]).filter(Boolean)
      .every((p) => m.containerPort(p.tcpSocket?.port ?? p.httpGet?.port) !== undefined)],
  [["kube-score container-security-context-user-group-id"], "user and group ids above 10000",
    (m) => (m.c.securityContext?.runAsUser ?? m.pod.securityContext?.runAsUser) > 10000 &&
      (m.c.securityContext?.runAsGroup ?? m.pod.securityContext?.runAsGroup) > 10000],
  [["kube-score container-security-context-privileged", "kube-linter privileged-container", "Polaris runAsPrivileged"],
    "privileged: false, said", (m) => m.c.securityContext?.privileged === false],
  [["kube-score container-security-context-readonlyrootfilesystem", "kube-linter no-read-only-root-fs",
    "Polaris notReadOnlyRootFilesystem"], "a read-only root filesystem",
  (m) => m.c.securityContext?.readOnlyRootFilesystem === true],
  [["kube-linter privilege-escalation-container", "Polaris privilegeEscalationAllowed"], "no privilege escalation",
    (m) => m.c.securityContext?.allowPrivilegeEscalation === false &&
      !(m.c.securityContext?.capabilities?.add ?? []).includes("SYS_ADMIN")],
  [["kube-linter run-as-non-root", "Polaris runAsRootAllowed"], "runAsNonRoot, as a user other than 0",
    (m) => (m.c.securityContext?.runAsNonRoot ?? m.pod.securityContext?.runAsNonRoot) === true &&
      (m.c.securityContext?.runAsUser ?? m.pod.securityContext?.runAsUser) > 0],
  [["kube-linter drop-net-raw-capability", "Polaris insecureCapabilities", "Polaris dangerousCapabilities"],
    "every capability dropped, none added",
    (m) => (m.c.securityContext?.capabilities?.drop ?? []).includes("ALL") && !m.c.securityContext?.capabilities?.add],
  [["Polaris linuxHardening"], "a seccomp profile other than Unconfined",
    (m) => ![undefined, "Unconfined"].includes(m.c.securityContext?.seccompProfile?.type ??
      m.pod.securityContext?.seccompProfile?.type)],
  [["kube-linter unsafe-sysctls"], `no sysctl starting ${unsafeSysctlPrefixes.join(", ")}`,
    (m) => !(m.pod.securityContext?.sysctls ?? []).some((s) => unsafeSysctlPrefixes.some((u) => s.name.startsWith(u)))],
  [["kube-linter host-network", "kube-linter host-pid", "kube-linter host-ipc", "Polaris hostNetworkSet",
    "Polaris hostPIDSet", "Polaris hostIPCSet", "Polaris hostPortSet", "Polaris hostPathSet",
    "kube-linter sensitive-host-mounts", "kube-linter docker-sock"],
  "nothing of the host's: network, PID and IPC namespaces, ports, paths",
  (m) => !m.pod.hostNetwork && !m.pod.hostPID && !m.pod.hostIPC && !(m.c.ports ?? []).some((p) => p.hostPort) &&
    !(m.pod.volumes ?? []).some((v) => v.hostPath)],
  [["kube-linter ssh-port"], "no port 22", (m) => !(m.c.ports ?? []).some((p) => p.containerPort === 22)],
  [["kube-linter invalid-target-ports"], "port names as RFC 6335 allows",
    (m) => [...(m.c.ports ?? []).map((p) => p.name), ...m.service.spec.ports.map((p) => p.targetPort)]
      .filter((n) => typeof n === "string").every(ianaName)],
  [["kube-linter env-var-secret", "kube-linter duplicate-env-var", "Polaris sensitiveContainerEnvVar"],
    "no environment variables (the server reads none)", (m) => !m.c.env && !m.c.envFrom],
  [["kube-linter deprecated-service-account-field", "kube-linter non-existent-service-account"],
    "no service account named", (m) => !m.pod.serviceAccount && !m.pod.serviceAccountName],
  [["Polaris automountServiceAccountToken"], "no service account token mounted",
    (m) => m.pod.automountServiceAccountToken === false],
  [["kube-linter mismatching-selector"], "the Deployment's selector matches its pods",
    (m) => m.selects(m.deploy.spec.selector)],
  [["kube-score deployment-has-host-podantiaffinity", "kube-linter no-anti-affinity"],
    "pod anti-affinity over kubernetes.io/hostname against its own pods",
    (m) => [...(m.pod.affinity?.podAntiAffinity?.preferredDuringSchedulingIgnoredDuringExecution ?? [])
      .map((p) => p.podAffinityTerm), ...(m.pod.affinity?.podAntiAffinity?.requiredDuringSchedulingIgnoredDuringExecution ?? [])]
      .some((t) => t.topologyKey === "kubernetes.io/hostname" && m.selects(t.labelSelector))],
  [["kube-score pod-topology-spread-constraints", "Polaris topologySpreadConstraint"],
    "topology spread constraints, each with a selector, a key and a skew",
    (m) => (m.pod.topologySpreadConstraints ?? []).length > 0 && m.pod.topologySpreadConstraints.every((t) =>
      t.labelSelector && t.maxSkew > 0 && t.topologyKey && ["DoNotSchedule", "ScheduleAnyway"].includes(t.whenUnsatisfiable))],
  [["kube-score deployment-replicas", "Polaris deploymentMissingReplicas"], "two replicas or more",
    (m) => m.deploy.spec.replicas >= 2],
  [["kube-score deployment-strategy"], "rolled by RollingUpdate",
    (m) => [undefined, "RollingUpdate"].includes(m.deploy.spec.strategy?.type)],
  [["kube-score deployment-has-poddisruptionbudget", "Polaris missingPodDisruptionBudget"],
    "a PodDisruptionBudget for its pods", (m) => !!m.pdb && m.selects(m.pdb.spec.selector)],
  [["kube-score poddisruptionbudget-has-policy", "kube-linter pdb-max-unavailable", "kube-linter pdb-min-available",
    "Polaris pdbDisruptionsIsZero"], "the budget lets disruptions happen",
  (m) => !!m.pdb && pdbOK(m.pdb.spec, m.deploy.spec.replicas)],
  [["kube-linter pdb-unhealthy-pod-eviction-policy"], "the budget's unhealthyPodEvictionPolicy said",
    (m) => !!m.pdb?.spec.unhealthyPodEvictionPolicy],
  [["kube-score pod-networkpolicy", "kube-score networkpolicy-targets-pod"],
    "a NetworkPolicy for its pods, of both ingress and egress",
    (m) => !!m.netpol && m.selects(m.netpol.spec.podSelector) &&
      ["Ingress", "Egress"].every((t) => m.netpol.spec.policyTypes?.includes(t))],
  [["Polaris missingNetworkPolicy"], "a NetworkPolicy with an ingress rule and an egress rule",
    (m) => !!m.netpol && m.selects(m.netpol.spec.podSelector) && m.netpol.spec.ingress?.length > 0 &&
      m.netpol.spec.egress?.length > 0],
  [["kube-score service-targets-pod", "kube-linter dangling-service"], "the Service selects its pods",
    (m) => m.selects({ matchLabels: m.service.spec.selector })],
  [["kube-score service-type"], "a Service other than NodePort", (m) => m.service.spec.type !== "NodePort"],
  [["kube-score stable-version", "kube-linter no-extensions-v1beta"], "stable API versions",
    (m) => m.objects.every((o) => ["v1", "apps/v1", "policy/v1", "networking.k8s.io/v1"].includes(o.apiVersion))],
  [["Polaris priorityClassNotSet"], "a priority class", (m) => !!m.pod.priorityClassName],
  [["Polaris metadataAndInstanceMismatched"], "label app.kubernetes.io/instance is the Deployment's name",
    (m) => m.deploy.metadata.labels?.["app.kubernetes.io/instance"] === m.deploy.metadata.name],
];

// Whether the Deployment carries the linter's own exemption from rule id,
// as each documents it.
export function exempted(deploy, id) {
  const a = deploy.metadata.annotations ?? {};
  const [linter, rule] = id.split(" ");
  if (linter === "kube-score") return (a["kube-score/ignore"] ?? "").split(",").map((s) => s.trim()).includes(rule);
  if (linter === "kube-linter") return !!a[`ignore-check.kube-linter.io/${rule}`];
  return a[`polaris.fairwinds.com/${rule}-exempt`] === "true";
}

// Every exemption the Deployment carries, as ids like those of the rules.
export function exemptions(deploy) {
  return Object.entries(deploy.metadata.annotations ?? {}).flatMap(([k, v]) => {
    if (k === "kube-score/ignore") return v.split(",").map((s) => `kube-score ${s.trim()}`);
    let m = k.match(/^ignore-check\.kube-linter\.io\/(.+)$/);
    if (m) return [`kube-linter ${m[1]}`];
    m = k.match(/^polaris\.fairwinds\.com\/(.+)-exempt$/);
    return m ? [`Polaris ${m[1]}`] : [];
  });
}
