(function(){var de=document.documentElement,b=document.body;var vw=innerWidth,vh=innerHeight;
var sx=window.scrollX||de.scrollLeft||0,sy=window.scrollY||de.scrollTop||0;
var pw=Math.max(de.scrollWidth,b?b.scrollWidth:0),ph=Math.max(de.scrollHeight,b?b.scrollHeight:0);
function sel(el){var t=el.tagName.toLowerCase();if(el.id)return t+'#'+el.id;
var c=typeof el.className==='string'?el.className.trim().split(/\s+/)[0]:'';return c?t+'.'+c:t;}
var all=document.getElementsByTagName('*'),n=Math.min(all.length,5000),boxes=[];
for(var i=0;i<n;i++){var el=all[i];var hr=el.scrollWidth-el.clientWidth,hb=el.scrollHeight-el.clientHeight;
if((hr<=8&&hb<=8)||el.clientWidth<200)continue;
var cs=getComputedStyle(el);var ox=cs.overflowX,oy=cs.overflowY;
function clips(o){return o==='auto'||o==='scroll'||o==='hidden';}
if(!clips(ox)&&!clips(oy))continue;
var r=el.getBoundingClientRect();if(r.width<2||r.height<2||r.top>vh||r.bottom<0)continue;
boxes.push({sel:sel(el),hiddenRight:hr>8?hr:0,hiddenBottom:hb>8?hb:0});}
boxes.sort(function(a,b){return (b.hiddenRight+b.hiddenBottom)-(a.hiddenRight+a.hiddenBottom);});
return {width:vw,height:vh,dpr:devicePixelRatio,page:{width:pw,height:ph},scroll:{x:Math.round(sx),y:Math.round(sy)},
offscreen:{right:Math.max(0,Math.round(pw-vw-sx)),below:Math.max(0,Math.round(ph-vh-sy)),containers:boxes.slice(0,3)}};})()
